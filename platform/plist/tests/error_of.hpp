// The text of the PlistError a call throws, or "no error". Test-only.
#pragma once

#include <string>

#include "platform/plist/codec.hpp"

namespace platform::plist {

template <class Read>
std::string error_of(Read&& read) {
  try {
    read();
  } catch (const PlistError& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace platform::plist
