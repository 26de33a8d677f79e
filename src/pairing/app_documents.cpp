/*
 * Turns a path text into a list of targets, refuses the whole list if one target could leave
 * Documents, then writes the same bytes to each target in turn. The checks come before the
 * connection, and the connection is turned into one file client that serves every target. Each
 * exchange with the phone runs through house_arrest_step, which gives a library failure the name
 * of the step it happened in. Writing stops at the first failure, and targets written before it
 * are not removed.
 */
#include "src/pairing/app_documents.hpp"

#include <optional>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "platform/text/utf8.hpp"
#include "src/lib/app_error.hpp"
#include "src/pairing/pairing_storage.hpp"
#include "tethra/error.hpp"
#include "tethra/services/afc.hpp"
#include "tethra/services/house_arrest.hpp"

namespace palomire {
namespace {

namespace afc = tethra::services::afc;
using tethra::TethraError;

constexpr std::string_view kDocuments = "/Documents/";

bool is_white_space(char32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
         code == 0x205F || code == 0x3000;
}

// Works by code point because white space can take several bytes in UTF-8. The first non-white
// character fixes the start, and each later one moves the end past itself, so white space inside
// the piece stays. For " a b " begin is 1 and end is 4, which gives "a b". A piece of white space
// alone leaves begin at its size and end at 0, hence the empty result.
std::string_view trim(std::string_view piece) {
  std::size_t begin = piece.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < piece.size();) {
    const std::size_t start = at;
    const std::optional<char32_t> code = platform::text::next_code_point(piece, at);
    if (at == start) ++at;  // a byte that starts no character is kept as it is
    if (code && is_white_space(*code)) continue;
    begin = std::min(begin, start);
    end = at;
  }
  return begin < end ? piece.substr(begin, end - begin) : std::string_view{};
}

// A target stays below Documents: relative, no ".." part, and no NUL that the phone could read
// as the end of the path.
bool stays_in_documents(std::string_view target) {
  if (target.starts_with('/') || target.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    // Whole parts are compared, so "a/../b" is refused while "a..b/c" passes.
    const std::size_t slash = target.find('/', start);
    if (target.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Returns what the step returns. Exceptions other than TethraError pass through unchanged.
template <class Step>
auto house_arrest_step(std::string_view line, Step&& step) {
  try {
    return step();
  } catch (const TethraError& error) {
    throw AppError::house_arrest(std::string(line), error.what());
  }
}

// The folder is made before the file is opened in it. "pairing file/pairingFile.plist" gives the
// folder "/Documents/pairing file"; a target without a slash gives "/Documents/" itself.
void write_target(afc::AfcClient& client, const std::string& target, std::span<const std::uint8_t> data) {
  const std::size_t slash = target.rfind('/');
  const std::string folder =
      std::string(kDocuments) + (slash == std::string::npos ? std::string() : target.substr(0, slash));
  const std::string file = std::string(kDocuments) + target;
  house_arrest_step("Failed to create Documents directory", [&] { afc::afc_make_dir(client, folder); });
  const auto descriptor = house_arrest_step("Failed to open file on device",
                                            [&] { return afc::afc_open(client, file, afc::kModeReadWrite); });
  house_arrest_step("Failed to write pairing file", [&] { afc::afc_write(*descriptor, data); });
  // Closed explicitly so that a failing close is reported as an error of its own, like a failing
  // write.
  house_arrest_step("Failed to close file", [&] { afc::afc_close(*descriptor); });
}

}  // namespace

// "a.plist; ;b.plist" gives "a.plist" and "b.plist". A text with nothing but separators and white
// space gives an empty list, and a target named twice stays in the list twice.
std::vector<std::string> document_targets(std::string_view path) {
  std::vector<std::string> targets;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(';', start);
    const std::string_view piece =
        trim(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) targets.emplace_back(piece);
    if (end == std::string_view::npos) return targets;
    start = end + 1;
  }
}

void write_file_to_app_documents(const tethra::DeviceProvider& provider, std::string_view bundle_id,
                                 std::string_view path, std::span<const std::uint8_t> data) {
  const std::vector<std::string> targets = document_targets(path);
  for (const std::string& target : targets)
    if (!stays_in_documents(target))
      throw AppError::house_arrest(std::string(kTargetOutsideDocuments),
                                   platform::report::debug_quoted(target));

  tethra::DeviceConnection connection = house_arrest_step(
      "Failed to connect to house arrest", [&] { return tethra::services::house_arrest_connect(provider); });
  // The connection is moved into the vend step and must not be used afterwards.
  afc::AfcClient client = house_arrest_step("Failed to vend documents", [&] {
    return tethra::services::house_arrest_vend_documents(std::move(connection), bundle_id);
  });
  for (const std::string& target : targets) {
    platform::log::debug(kPairingTarget, "Writing {} bytes to Documents/{} of {}", data.size(), target,
                         bundle_id);
    write_target(client, target, data);
  }
}

}  // namespace palomire
