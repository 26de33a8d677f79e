// Whether each app extension of an app gets an app ID and a provisioning profile of its own.
#pragma once

#include <functional>
#include <vector>

#include "corvane/sideload/bundle.hpp"

namespace corvane::sideload {

struct ExtensionAppIds {
  // Given the main bundle's app extensions; may block its caller.
  std::function<bool(const std::vector<Bundle>& extensions)> decide;

  static ExtensionAppIds fixed(bool answer) {
    return {[answer](const std::vector<Bundle>&) { return answer; }};
  }
};

}  // namespace corvane::sideload
