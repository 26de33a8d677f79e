// UTF-8 checks shared by the pairing record, the address variable and the upload's file names.
#pragma once

#include <string>
#include <string_view>

namespace tethra {

bool is_valid_utf8(std::string_view bytes);
// The bytes as text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tethra
