#include "corvane/auth/grandslam.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "corvane/anisette/data.hpp"
#include "corvane/auth/middleware.hpp"
#include "corvane/certs/certs.hpp"
#include "corvane/util/error.hpp"
#include "corvane/util/plist.hpp"
#include "corvane/util/storage.hpp"
#include "platform/config/settings.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "platform/text/utf8.hpp"

namespace corvane {
namespace {

using platform::plist::Dictionary;
using platform::report::Report;

constexpr std::string_view kPlistType = "text/x-xml-plist";
constexpr std::string_view kJsonType = "application/json";

// A reply text that failed to parse may still carry tokens: an excerpt of it is shown only while
// DEBUG_SENSITIVE is set, like the sensitive property-list attachment.
class SensitiveTextAttachment final : public platform::report::Attachment {
 public:
  explicit SensitiveTextAttachment(std::string text) : text_(std::move(text)) {}
  std::string text() const override {
    if (std::getenv("DEBUG_SENSITIVE") == nullptr) return std::string(kSensitivePlaceholder);
    return reply_excerpt(text_) + "\n";
  }

 private:
  std::string text_;
};

platform::http::Request build(const GrandSlamClient& client, std::string method, std::string url, bool json) {
  platform::http::Request request = platform::http::Client::request(std::move(method), std::move(url));
  request.headers = gs_headers(client, json);
  return request;
}

// Scheme and authority of a URL ("https://gsa.apple.com" of ".../grandslam/GsService2/lookup").
std::string origin_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

}  // namespace

platform::http::Client build_grandslam_client(bool debug, const std::optional<std::string>& url_prefix) {
  platform::http::ClientOptions options;
  // The sign-in service's root is not among the system's roots; the program carries it.
  const auto root = certs::apple_root_ca_der();
  options.extra_roots.emplace_back(root.begin(), root.end());
  options.accept_invalid_certs = debug;
  if (url_prefix) options.middleware.push_back(std::make_shared<UrlPrefixMiddleware>(*url_prefix));
  return platform::http::Client(std::move(options));
}

GrandSlamClient GrandSlamClient::create(std::string client_info, std::string user_agent, bool debug,
                                        const std::optional<std::string>& url_prefix) {
  GrandSlamClient client;
  client.client_info_ = std::move(client_info);
  client.user_agent_ = std::move(user_agent);
  client.http_ = with_context("Failed to build HTTP client", [&] {
    return std::make_shared<const platform::http::Client>(build_grandslam_client(debug, url_prefix));
  });
  const std::string lookup = platform::config::value(platform::config::PALOMIRE_GSA_LOOKUP_URL);
  client.endpoint_ = origin_of(lookup);

  platform::log::debug(kGrandSlamTarget, "Fetching URL bag from GrandSlam");
  platform::http::Request request = build(client, "GET", lookup, false);
  const platform::http::Response response =
      with_context("Failed to fetch URL Bag", [&] { return client.http_->send(std::move(request)); });
  const std::string text =
      with_context("Failed to read URL Bag response text", [&] { return response.text(); });
  Dictionary bag = [&] {
    try {
      platform::plist::Value value = platform::plist::parse_xml(text);
      if (auto* dictionary = value.as_dictionary()) return std::move(*dictionary);
      throw Report(SideloadError::plist_parse_error("the URL bag is not a dictionary"));
    } catch (const platform::plist::PlistError& error) {
      throw Report(SideloadError::plist_parse_error(error.what()))
          .push_context("Failed to parse URL Bag plist");
    } catch (Report& report) {
      throw std::move(report).push_context("Failed to parse URL Bag plist");
    }
  }();
  const platform::plist::Value* urls = bag.find("urls");
  if (urls == nullptr || urls->as_dictionary() == nullptr)
    throw Report("URL Bag plist missing 'urls' dictionary");
  client.url_bag_ = *urls->as_dictionary();
  return client;
}

platform::http::Headers gs_headers(const GrandSlamClient& client, bool json) {
  platform::http::Headers headers;
  headers.set("Content-Type", json ? kJsonType : kPlistType);
  headers.set("Accept", json ? kJsonType : kPlistType);
  headers.set("X-Mme-Client-Info", client.client_info());
  headers.set("User-Agent", client.user_agent());
  headers.set("X-Xcode-Version", kXcodeVersion);
  headers.set("X-Apple-App-Info", kAppInfo);
  headers.set("Connection", "close");
  return headers;
}

platform::http::Request gs_get_plist(const GrandSlamClient& c, std::string url) {
  return build(c, "GET", std::move(url), false);
}
platform::http::Request gs_post_plist(const GrandSlamClient& c, std::string url) {
  return build(c, "POST", std::move(url), false);
}
platform::http::Request gs_patch(const GrandSlamClient& c, std::string url) {
  return build(c, "PATCH", std::move(url), false);
}
platform::http::Request gs_get_json(const GrandSlamClient& c, std::string url) {
  return build(c, "GET", std::move(url), true);
}
platform::http::Request gs_put_json(const GrandSlamClient& c, std::string url) {
  return build(c, "PUT", std::move(url), true);
}
platform::http::Request gs_post_sms(const GrandSlamClient& c, std::string url) {
  return build(c, "POST", std::move(url), true);
}

std::string url_bag_lookup(const GrandSlamClient& client, std::string_view key) {
  try {
    return plist::get_string(client.url_bag(), key);
  } catch (Report& report) {
    throw std::move(report).push_context("Unable to find key in URL bag");
  }
}

Dictionary send_grandslam_request(const GrandSlamClient& client, const std::string& url,
                                  const Dictionary& body,
                                  const std::optional<platform::http::Headers>& extra_headers,
                                  std::optional<std::uint32_t> retries) {
  // Iterative form of the immediate resend: each round is a new request built from scratch.
  while (true) {
    platform::http::Request request = gs_post_plist(client, url);
    if (extra_headers) request.headers.merge(*extra_headers);
    request.body = platform::plist::write_xml(platform::plist::Value(body));
    const platform::http::Response response = with_context(
        "Failed to send grandslam request", [&] { return client.http().send(std::move(request)); });
    if (retries && response.status == 429) {
      if (*retries == 0) throw Report("Received 429 Too Many Requests, no retries left");
      platform::log::warn(kGrandSlamTarget,
                          "Received 429 Too Many Requests, retrying request ({} retries left)", *retries);
      retries = *retries - 1;
      continue;
    }
    with_context("Received error response from grandslam", [&] { response.check_status(); });
    const std::string text =
        with_context("Failed to read grandslam response as text", [&] { return response.text(); });
    platform::plist::Value parsed;
    try {
      parsed = platform::plist::parse_xml(text);
      if (parsed.as_dictionary() == nullptr)
        throw platform::plist::PlistError("the reply is not a dictionary");
    } catch (const platform::plist::PlistError& error) {
      Report report = Report(SideloadError::plist_parse_error(error.what()))
                          .push_context("Failed to parse grandslam response plist");
      report.attach(std::make_shared<SensitiveTextAttachment>(text));
      throw report;
    }
    const Dictionary& reply = *parsed.as_dictionary();
    const platform::plist::Value* inner = reply.find("Response");
    if (inner == nullptr || inner->as_dictionary() == nullptr) {
      Report report("grandslam response missing 'Response'");
      report.attach(std::make_shared<SensitivePlistAttachment>(reply));
      throw report;
    }
    return *inner->as_dictionary();
  }
}

Dictionary check_grandslam_status(Dictionary reply) {
  const Dictionary* status = &reply;
  if (const auto* value = reply.find("Status"); value != nullptr && value->as_dictionary() != nullptr)
    status = value->as_dictionary();
  const platform::plist::Value* ec = status->find("ec");
  if (ec == nullptr || ec->as_integer() == nullptr || !ec->as_integer()->fits_signed()) return reply;
  const std::int64_t code = ec->as_integer()->as_signed();
  if (code == 0) return reply;
  const platform::plist::Value* em = status->find("em");
  std::string message = (em != nullptr && em->as_string() != nullptr) ? *em->as_string() : "Unknown error";
  throw Report(SideloadError::auth_with_message(code, std::move(message)));
}

std::optional<std::string> anisette_resync_value(const Dictionary& reply) {
  const platform::plist::Value* status = reply.find("Status");
  if (status == nullptr || status->as_dictionary() == nullptr) return std::nullopt;
  const Dictionary& fields = *status->as_dictionary();
  const platform::plist::Value* hsc = fields.find("hsc");
  if (hsc == nullptr || hsc->as_integer() == nullptr ||
      *hsc->as_integer() != platform::plist::Integer::from_signed(434))
    return std::nullopt;
  const platform::plist::Value* data = fields.find("X-Apple-I-MD-DATA");
  if (data == nullptr) return std::nullopt;
  if (const auto* text = data->as_string()) return *text;
  if (const auto* bytes = data->as_data()) return base64_encode(*bytes);
  return std::nullopt;
}

Dictionary build_cpd(const AnisetteData& data) {
  Dictionary cpd{{"bootstrap", "true"}, {"icscrec", "true"}, {"loc", "en_US"},
                 {"pbe", "false"},      {"prkgen", "true"},  {"svct", "iCloud"}};
  for (const auto& [name, value] : anisette_header_map(data)) cpd.insert_or_assign(name, value);
  return cpd;
}

std::string reply_excerpt(std::string_view body) {
  const bool plist = body.find("<plist") != std::string_view::npos || body.starts_with("bplist");
  if (plist && std::getenv("DEBUG_SENSITIVE") == nullptr)
    return fmt::format("<a property list of {} bytes, hidden>", body.size());
  std::string_view head = body.substr(0, std::min(body.size(), kReplyExcerptBytes));
  head = head.substr(0, platform::text::valid_utf8_prefix(head));
  std::string excerpt(head);
  for (char& c : excerpt)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (head.size() < body.size()) excerpt += fmt::format("… ({} bytes in all)", body.size());
  return excerpt;
}

std::string mask_email(std::string_view email) {
  // DEBUG_SENSITIVE counts only with a value that is valid text (empty included).
  const char* debug = std::getenv("DEBUG_SENSITIVE");
  if (debug != nullptr && platform::text::valid_utf8(debug)) return std::string(email);
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos) return "***";
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at);
  // Characters, not bytes: a multi-byte first or last character stays whole.
  auto first_length = [](std::string_view text) {
    std::size_t length = 1;
    while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
    return length;
  };
  auto last_start = [](std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
  };
  if (local.empty()) return "***" + std::string(domain);
  const std::size_t head = first_length(local);
  std::size_t characters = 0;
  for (char c : local) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (characters >= 3)
    return std::string(local.substr(0, head)) + "***" + std::string(local.substr(last_start(local))) +
           std::string(domain);
  return std::string(local.substr(0, head)) + "***" + std::string(domain);
}

}  // namespace corvane
