// The root line of the report a call throws, or "succeeded". Test-only.
#pragma once

#include <functional>
#include <string>

#include "platform/report/report.hpp"

namespace corvane {

inline std::string failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const platform::report::Report& report) {
    return report.root().context->text();
  }
  return "succeeded";
}

}  // namespace corvane
