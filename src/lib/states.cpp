/*
 * Creates the three shared states empty and hands the application a shared pointer to each.
 */
#include "src/lib/states.hpp"

#include <memory>

namespace palomire {

void register_states(const platform::shell::AppHandle& app) {
  app.manage(std::make_shared<DeviceState>());
  app.manage(std::make_shared<SideloaderState>());
  app.manage(std::make_shared<CancelState>());
}

}  // namespace palomire
