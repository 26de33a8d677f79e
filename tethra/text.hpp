// The UTF-8 check shared by the pairing record and the address variable.
#pragma once

#include <string>
#include <string_view>

namespace tethra {

bool is_valid_utf8(std::string_view bytes);

}  // namespace tethra
