// An app token of the sign-in service, as its apptokens request gives it.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct AppToken {
  std::string token;
  // Both as the service gives them.
  std::int64_t duration = 0;
  std::int64_t expiry = 0;
};

}  // namespace corvane
