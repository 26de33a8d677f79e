// Self-update: the manifest at the update endpoint, version comparison, the minisign
// signature check (Ed25519 through OpenSSL) and the replacement of the program file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // of this platform's package
  std::string signature;  // base64 of the minisign signature file
};

// The manifest's platform key for this build.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Reads {version, notes, pub_date, platforms: {<platform>: {url, signature}}}. Throws
// UpdateError when the text is not such a manifest or names no package for `platform`.
UpdateManifest parse_update_manifest(std::string_view text, std::string_view platform);

// Compares dotted versions ("1.0.5", "v1.2.0", "1.2.0-beta.1"): negative, zero or positive.
// A pre-release sorts before its release. Throws UpdateError on a malformed version.
int compare_versions(std::string_view left, std::string_view right);

// Checks `data` against a minisign signature. `public_key` is the base64 text of the public-key
// file, `signature` the base64 text of the signature file. Both the signature of the data
// (plain or BLAKE2b-prehashed) and the global signature over the trusted comment must verify,
// and the key ids must match. Throws UpdateError naming the first check that fails; an empty
// key refuses every update.
void verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                     std::string_view public_key);

// Decodes standard base64 (padding required where the length needs it); throws UpdateError.
std::vector<std::uint8_t> decode_base64(std::string_view text);

// Downloads a URL over HTTP(S) into memory; throws UpdateError.
using Fetch = std::function<std::vector<std::uint8_t>(const std::string& url)>;
std::vector<std::uint8_t> fetch_over_http(const std::string& url);

class Updater {
 public:
  struct Config {
    std::string endpoint;
    std::string public_key;
    std::string current_version;
    std::filesystem::path program;  // the file an update replaces
  };

  Updater(Config config, Fetch fetch) : config_(std::move(config)), fetch_(std::move(fetch)) {}

  // The newer release the endpoint offers, or nothing when this version is current.
  std::optional<UpdateManifest> check();
  // Downloads `update`, verifies it and replaces the program file. On any failure the
  // program file is left as it was and UpdateError is thrown.
  void download_and_install(const UpdateManifest& update);

 private:
  Config config_;
  Fetch fetch_;
};

}  // namespace platform::shell
