/*
 * Bridges the page to sideload_operation: takes the package path from the call, passes in the
 * shared device and sideloader states, and sends the operation's events back through the app
 * handle.
 */
#include "src/sideload/commands.hpp"

#include "corvane/sideload/sideloader.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/lib/states.hpp"
#include "src/sideload/sideload.hpp"

namespace palomire {

nlohmann::ordered_json sideload_operation_command(const platform::shell::Call& call) {
  const std::string app_path = required_arg(call.args, "appPath", call.name, JsonDecoder::text);
  const platform::shell::AppHandle app = call.app;
  sideload_operation(
      [app](std::string event, nlohmann::ordered_json payload) {
        app.emit(std::move(event), std::move(payload));
      },
      app_path, app.state<DeviceState>(), app.state<SideloaderState>());
  return nullptr;
}

}  // namespace palomire
