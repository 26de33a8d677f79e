/*
 * Finds, verifies and installs a newer release of the program. Updater::check fetches the manifest
 * and offers it if its version is above the current one; download_and_install then fetches the
 * package, verifies its minisign signature against the configured key and replaces the program
 * file. Both get their bytes through fetch_. Failures found along the way are thrown as
 * UpdateError, and a package that does not verify is never written to disk.
 */
#include "platform/shell/updater.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "platform/http/client.hpp"
#include "platform/report/report.hpp"

namespace platform::shell {

namespace {

// A package larger than this is not an update of this program.
constexpr std::size_t kMaxDownload = 512u * 1024u * 1024u;
// Both blobs start with a two-byte algorithm tag and the key id, so a public key takes 2 + 8 + 32
// = 42 bytes and a signature 2 + 8 + 64 = 74.
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

// The dotted parts as numbers, so 1.0.10 becomes 1, 0, 10. An empty pre_release marks a full
// release.
struct Version {
  std::vector<std::uint64_t> numbers;
  std::string pre_release;
};

// Accepts one leading v and drops the build text after a plus: v1.1.0-beta.1+7 gives the numbers
// 1, 1, 0 and the pre-release beta.1. Any number of dotted parts is allowed, but each must be a
// whole decimal number.
Version parse_version(std::string_view text) {
  const std::string_view original = text;
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  Version version;
  // Whichever of the two signs comes first ends the numbers. In 1.0+a-b that is the plus, so the
  // hyphen in the build text does not start a pre-release.
  if (const auto cut = text.find_first_of("-+"); cut != std::string_view::npos) {
    if (text[cut] == '-') version.pre_release = std::string{text.substr(cut + 1)};
    text = text.substr(0, cut);
    if (const auto build = version.pre_release.find('+'); build != std::string::npos)
      version.pre_release.resize(build);
  }
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // The conversion stops at the first character that is not a digit without reporting an error,
    // so 5x would pass as 5 if the end were not checked. Numbers beyond 64 bits do come back as an
    // error.
    if (part.empty() || error != std::errc{} || end != part.data() + part.size())
      throw UpdateError(fmt::format("malformed version {}", original));
    version.numbers.push_back(number);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return version;
}

// Each line of a minisign file, without its line end.
std::vector<std::string> lines_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (const std::uint8_t byte : bytes) {
    if (byte == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      // A moved-from string has unspecified contents, so it is cleared before the next line is
      // collected.
      line.clear();
    } else {
      line.push_back(static_cast<char>(byte));
    }
  }
  // Keeps a last line that has no line end; text that does end in one gains no extra empty line.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Any failure, be it an unusable key, a failed allocation or a mismatch, gives false, so callers
// cannot tell these apart.
bool ed25519_verifies(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named here and the whole message is passed in a
  // single call.
  const bool ok =
      pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) ==
          1;
  // Failed OpenSSL calls leave entries in the thread's error queue, where later, unrelated code
  // could take them for its own.
  ERR_clear_error();
  return ok;
}

std::vector<std::uint8_t> blake2b512(std::span<const std::uint8_t> data) {
  // The buffer has room for the largest digest OpenSSL supports and is cut to the 64 bytes that
  // BLAKE2b-512 yields.
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1) {
    ERR_clear_error();
    throw UpdateError("BLAKE2b is not available");
  }
  digest.resize(size);
  return digest;
}

}  // namespace

// Decodes strictly: line ends and spaces are tolerated at the end of the text but nowhere inside
// it. Four characters of 6 bits each form a 24-bit group, which is split into three bytes: TWFu
// has the values 19, 22, 5, 46 and gives 77, 97, 110, the text Man. Empty text gives an empty
// result.
std::vector<std::uint8_t> decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  if (text.size() % 4 != 0) throw UpdateError("base64 text has a length that is not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t index = 0; index < 4; ++index) {
      const char c = text[at + index];
      std::uint32_t value = 0;
      // Padding is accepted as the third or fourth character of the last group. Elsewhere the sign
      // is not in the alphabet and is refused, and so is a letter after padding, as in AA=A.
      if (c == '=' && at + 4 == text.size() && index >= 2) {
        ++padding;
      } else {
        const auto found = kAlphabet.find(c);
        if (found == std::string_view::npos || padding > 0) throw UpdateError("invalid base64 text");
        value = static_cast<std::uint32_t>(found);
      }
      group = (group << 6) | value;
    }
    // The casts keep the low byte of each shifted group. Each padding sign removes one byte: TQ==
    // forms the group 0x4D0000 with two signs and gives the single byte 0x4D.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

UpdateManifest parse_update_manifest(std::string_view text, std::string_view platform) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an UpdateError.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw UpdateError("the update manifest is not a JSON object");
  // A key that holds something other than text counts as missing: an error if it is required,
  // empty text if not.
  const auto text_of = [](const nlohmann::json& object, const char* key, bool required) -> std::string {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) return found->get<std::string>();
    if (required) throw UpdateError(fmt::format("the update manifest has no text {}", key));
    return {};
  };
  UpdateManifest manifest;
  manifest.version = text_of(json, "version", true);
  manifest.notes = text_of(json, "notes", false);
  manifest.pub_date = text_of(json, "pub_date", false);
  const auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object())
    throw UpdateError("the update manifest has no platforms");
  const auto entry = platforms->find(std::string{platform});
  if (entry == platforms->end() || !entry->is_object())
    throw UpdateError(fmt::format("the update manifest has no package for {}", platform));
  manifest.url = text_of(*entry, "url", true);
  manifest.signature = text_of(*entry, "signature", true);
  // The result is dropped on purpose: the call is here to throw on a malformed version before the
  // manifest is handed out.
  parse_version(manifest.version);
  return manifest;
}

// Returns -1, 0 or 1. Missing parts count as 0, so 1.0 equals 1.0.0, and the pre-release text is
// looked at when all numbers are equal.
int compare_versions(std::string_view left, std::string_view right) {
  const Version a = parse_version(left);
  const Version b = parse_version(right);
  const std::size_t count = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t index = 0; index < count; ++index) {
    const std::uint64_t x = index < a.numbers.size() ? a.numbers[index] : 0;
    const std::uint64_t y = index < b.numbers.size() ? b.numbers[index] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre_release == b.pre_release) return 0;
  // A version without pre-release text ranks above one that has it, so 1.1.0-beta.1 comes before
  // 1.1.0.
  if (a.pre_release.empty()) return 1;
  if (b.pre_release.empty()) return -1;
  return a.pre_release < b.pre_release ? -1 : 1;
}

// Returns normally if both the signature over the data and the one over the trusted comment
// verify, and throws otherwise. Key and signature each arrive as base64 of a whole minisign file,
// in which the key and signature lines are base64 again, hence the two rounds of decoding.
void verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                     std::string_view public_key) {
  if (public_key.empty()) throw UpdateError("no update public key is configured");
  const auto key_lines = lines_of(decode_base64(public_key));
  if (key_lines.size() < 2) throw UpdateError("the update public key is not a minisign public key");
  const auto key = decode_base64(key_lines[1]);
  if (key.size() != 2 + kKeyIdSize + kEd25519KeySize || key[0] != 'E' || key[1] != 'd')
    throw UpdateError("the update public key is not a minisign Ed25519 key");

  const auto signature_lines = lines_of(decode_base64(signature));
  if (signature_lines.size() < 4 || !signature_lines[2].starts_with("trusted comment: "))
    throw UpdateError("the update signature is not a minisign signature");
  const auto sig = decode_base64(signature_lines[1]);
  if (sig.size() != 2 + kKeyIdSize + kEd25519SignatureSize || sig[0] != 'E' ||
      (sig[1] != 'd' && sig[1] != 'D'))
    throw UpdateError("the update signature uses an unknown algorithm");
  // Comparing the key ids gives a clearer error for a package signed with another key. A match
  // proves nothing; that is left to the signature check below.
  if (!std::equal(sig.begin() + 2, sig.begin() + 2 + kKeyIdSize, key.begin() + 2))
    throw UpdateError("the update was signed with a different key");

  const std::span<const std::uint8_t> key_bytes{key.data() + 2 + kKeyIdSize, kEd25519KeySize};
  const std::span<const std::uint8_t> sig_bytes{sig.data() + 2 + kKeyIdSize, kEd25519SignatureSize};
  // The tag Ed means that the data itself was signed, ED that its BLAKE2b-512 digest was.
  const bool prehashed = sig[1] == 'D';
  // Kept in a variable of its own because the span passed to the check just points into it.
  const std::vector<std::uint8_t> digest = prehashed ? blake2b512(data) : std::vector<std::uint8_t>{};
  if (!ed25519_verifies(key_bytes, sig_bytes, prehashed ? std::span<const std::uint8_t>{digest} : data))
    throw UpdateError("the update signature does not verify");

  // The trusted comment is signed together with the signature, so it cannot be swapped.
  const std::string_view comment = std::string_view{signature_lines[2]}.substr(17);
  // The second signature covers the 64 raw bytes of the first one followed by the comment without
  // its 17-character prefix "trusted comment: ".
  std::vector<std::uint8_t> global_message(sig_bytes.begin(), sig_bytes.end());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  const auto global = decode_base64(signature_lines[3]);
  if (global.size() != kEd25519SignatureSize || !ed25519_verifies(key_bytes, global, global_message))
    throw UpdateError("the update signature's trusted comment does not verify");
}

// The scheme is checked before a client is created. Reports thrown by the client become
// UpdateError, so callers have one type to handle for a failed download.
std::vector<std::uint8_t> fetch_over_http(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    throw UpdateError(fmt::format("the update address {} is not a web address", url));
  try {
    const platform::http::Client client(platform::http::ClientOptions{{}, false, {}, kMaxDownload});
    const platform::http::Response response = client.send(platform::http::Client::request("GET", url));
    response.check_status();
    return {response.body.begin(), response.body.end()};
  } catch (const platform::report::Report& report) {
    throw UpdateError(fmt::format("download of {} failed: {}", url, report.what()));
  }
}

std::optional<UpdateManifest> Updater::check() {
  const auto body = fetch_(config_.endpoint);
  UpdateManifest manifest = parse_update_manifest(
      std::string_view{reinterpret_cast<const char*>(body.data()), body.size()}, kUpdatePlatform);
  // An equal or older version is turned down as well, so a manifest that lags behind does not lead
  // to a downgrade.
  if (compare_versions(manifest.version, config_.current_version) <= 0) return std::nullopt;
  return manifest;
}

void Updater::download_and_install(const UpdateManifest& update) {
  const auto package = fetch_(update.url);
  // This has to stay ahead of all file work: it throws unless the package verifies, which leaves
  // the installed program untouched.
  verify_minisign(package, update.signature, config_.public_key);

  // Written beside the program and renamed over it, so the old file stays whole until then.
  const std::filesystem::path temporary = config_.program.string() + ".update";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    // Closing flushes what is still buffered, so the test that follows also catches a write that
    // fails late, for example on a full disk.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw UpdateError("cannot write the update beside the program");
    }
  }
  std::error_code error;
  // The mode is set before the rename, so the program's name never leads to a file that cannot be
  // run.
  std::filesystem::permissions(temporary, std::filesystem::perms(0755), error);
  // Both names are in the same folder, so the rename replaces the old file in one step. It is
  // skipped if setting the mode failed, and either error ends in the same clean-up.
  if (!error) std::filesystem::rename(temporary, config_.program, error);
  if (error) {
    // A separate code for the removal keeps the original cause in error for the message below.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw UpdateError(fmt::format("cannot install the update: {}", error.message()));
  }
}

}  // namespace platform::shell
