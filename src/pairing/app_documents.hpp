// Files into an installed app's Documents folder, through house arrest: the only way the program
// places a file inside an app on the phone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tethra/provider.hpp"

namespace palomire {

inline constexpr std::string_view kTargetOutsideDocuments = "Refused a target outside the app's Documents";

// The targets of a path text: split at ";", each piece trimmed of white space (Unicode
// White_Space), empty pieces dropped, in order.
std::vector<std::string> document_targets(std::string_view path);

// Writes `data` to every target of `path`, each relative to the Documents folder of the app
// `bundle_id`. A target that could leave Documents (absolute, a ".." part, a NUL) is refused
// before the phone is asked for anything. Throws AppError (HouseArrest) naming the failed step.
void write_file_to_app_documents(const tethra::DeviceProvider& provider, std::string_view bundle_id,
                                 std::string_view path, std::span<const std::uint8_t> data);

}  // namespace palomire
