/*
 * Gets the phone to show its Developer Mode switch in two stages, connecting to AMFI and then
 * sending the request, each with its own catch so that the AppError tells which stage failed.
 */
#include "src/sideload/devmode.hpp"

#include <optional>
#include <string>

#include "src/device/device.hpp"
#include "src/lib/app_error.hpp"
#include "tethra/error.hpp"
#include "tethra/services/amfi.hpp"

namespace palomire {

void reveal_developer_mode(const SelectedDevice& device) {
  const tethra::UsbmuxdProvider provider = get_device_provider(device);
  // An optional lets the client outlive the try block that connects it.
  std::optional<tethra::services::AmfiClient> client;
  try {
    client.emplace(tethra::services::AmfiClient::connect(provider));
  } catch (const tethra::TethraError& error) {
    throw AppError::device_coms_with_message(std::string(kAmfiConnectFailed), error.what());
  }
  try {
    client->reveal_developer_mode_option();
  } catch (const tethra::TethraError& error) {
    throw AppError::device_coms_with_message(std::string(kRevealFailed), error.what());
  }
}

}  // namespace palomire
