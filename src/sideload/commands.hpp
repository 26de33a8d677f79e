// The page's sideload_operation command.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/shell/app.hpp"

namespace palomire {

// {"appPath": text}: signs and installs that package on the selected phone, announcing the step
// "install" on "operation_sideload"; answers null. Throws AppError.
nlohmann::ordered_json sideload_operation_command(const platform::shell::Call& call);

}  // namespace palomire
