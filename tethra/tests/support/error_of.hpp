// The TethraError a call throws, for comparing whole errors in tests. Test-only.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "tethra/error.hpp"

namespace tethra::testing {

// A call that throws nothing fails the test and yields NotFound.
inline TethraError error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const TethraError& error) {
    return error;
  }
  ADD_FAILURE() << "no TethraError";
  return TethraError::not_found();
}

}  // namespace tethra::testing
