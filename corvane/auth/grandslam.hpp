// The sign-in service client: its HTTP client, URL bag, standard headers, request builders and
// the sender of property-list requests with its 429 retry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"
#include "platform/plist/value.hpp"

namespace corvane {

struct AnisetteData;

inline constexpr std::string_view kGrandSlamTarget = "corvane::auth::grandslam";
inline constexpr std::string_view kXcodeVersion = "27.0 (27A5218g)";
inline constexpr std::string_view kAppInfo = "com.apple.gs.xcode.auth";

// The sign-in service's HTTP client: trusts the carried sign-in root in addition to the
// system's roots; skips the certificate check only while `debug` is on; with `url_prefix` every
// request is re-addressed through UrlPrefixMiddleware.
platform::http::Client build_grandslam_client(bool debug, const std::optional<std::string>& url_prefix);

class GrandSlamClient {
 public:
  // Builds the HTTP client and reads the URL bag once. Throws a report with the creation's
  // context lines ("Failed to build HTTP client", "Failed to fetch URL Bag", ...).
  static GrandSlamClient create(std::string client_info, std::string user_agent, bool debug = false,
                                const std::optional<std::string>& url_prefix = std::nullopt);

  // A client over a URL bag read elsewhere.
  GrandSlamClient(std::string client_info, std::string user_agent, platform::plist::Dictionary url_bag,
                  std::shared_ptr<const platform::http::Client> http, std::string endpoint)
      : client_info_(std::move(client_info)),
        user_agent_(std::move(user_agent)),
        url_bag_(std::move(url_bag)),
        http_(std::move(http)),
        endpoint_(std::move(endpoint)) {}

  const std::string& client_info() const noexcept { return client_info_; }
  const std::string& user_agent() const noexcept { return user_agent_; }
  const platform::plist::Dictionary& url_bag() const noexcept { return url_bag_; }
  const platform::http::Client& http() const noexcept { return *http_; }
  // Scheme and host of the sign-in endpoint ("https://gsa.apple.com"); "/auth" requests go here.
  const std::string& endpoint() const noexcept { return endpoint_; }

 private:
  GrandSlamClient() = default;
  std::string client_info_;
  std::string user_agent_;
  platform::plist::Dictionary url_bag_;
  std::shared_ptr<const platform::http::Client> http_;
  std::string endpoint_;
};

// The seven standard headers; `json` picks the JSON form of Content-Type and Accept.
// Throws the HTTP layer's invalid-header-value error for a bad client info or user agent.
platform::http::Headers gs_headers(const GrandSlamClient& client, bool json);

platform::http::Request gs_get_plist(const GrandSlamClient& client, std::string url);
platform::http::Request gs_post_plist(const GrandSlamClient& client, std::string url);
platform::http::Request gs_patch(const GrandSlamClient& client, std::string url);
platform::http::Request gs_get_json(const GrandSlamClient& client, std::string url);
platform::http::Request gs_put_json(const GrandSlamClient& client, std::string url);
platform::http::Request gs_post_sms(const GrandSlamClient& client, std::string url);

// The URL of a URL-bag key; "Unable to find key in URL bag" above the getter's error.
std::string url_bag_lookup(const GrandSlamClient& client, std::string_view key);

// Posts `body` as an XML property list and answers the reply's "Response" dictionary. With a
// budget, a 429 is resent at once while the budget lasts.
platform::plist::Dictionary send_grandslam_request(
    const GrandSlamClient& client, const std::string& url, const platform::plist::Dictionary& body,
    const std::optional<platform::http::Headers>& extra_headers, std::optional<std::uint32_t> retries);

// Fails with SideloadError AuthWithMessage when "ec" (in "Status" or at the top) is a nonzero integer.
platform::plist::Dictionary check_grandslam_status(platform::plist::Dictionary reply);

// Status["X-Apple-I-MD-DATA"] when Status["hsc"] is 434 (data as padded Base64).
std::optional<std::string> anisette_resync_value(const platform::plist::Dictionary& reply);

// The "cpd" dictionary: six fixed entries, then the anisette header map.
platform::plist::Dictionary build_cpd(const AnisetteData& data);

inline constexpr std::size_t kReplyExcerptBytes = 160;
// A reply body as error texts and log lines may show it: at most its first kReplyExcerptBytes
// (cut on a character boundary, control characters as blanks) and its length when longer; a
// property list only while DEBUG_SENSITIVE is set, like attached dictionaries.
std::string reply_excerpt(std::string_view body);

// The Apple ID as log lines show it ("j***e@example.com"); unchanged while DEBUG_SENSITIVE is set.
std::string mask_email(std::string_view email);

}  // namespace corvane
