/*
 * Turns a chosen phone into a SelectedDevice holding its pairing file, and lets a newer selection,
 * a deselection or a cancel stop the work. set_selected_device puts a fresh token in CancelState;
 * prepare_pairing_file reads the record and, by iOS version, either serializes it or hands it on
 * to remote pairing; the result is stored only if the token is still uncancelled. Whoever takes or
 * replaces a token in CancelState must also cancel it, since a running selection is reached
 * through that state. Between steps, checkpoint() turns a cancelled token into AppError Canceled.
 */
#include "src/pairing/selection.hpp"

#include <limits>
#include <optional>
#include <string>

#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "src/device/device.hpp"
#include "src/lib/app_error.hpp"
#include "src/pairing/cancel_watch.hpp"
#include "src/pairing/pairing_storage.hpp"
#include "src/pairing/remote_preparation.hpp"
#include "tethra/error.hpp"
#include "tethra/pairing_file.hpp"
#include "tethra/services/lockdown.hpp"

namespace palomire {
namespace {

using platform::plist::Value;
using platform::tasks::CancellationToken;
using tethra::TethraError;

// A cancelled selection stops between any two exchanges with the phone.
void checkpoint(const CancellationToken& token) {
  if (token.cancelled()) throw AppError::canceled(std::string(kPairingCanceled));
}

// Stops at the first non-digit, so "4b2" gives 4 and an empty text gives 0. The limit is tested
// after each digit, which keeps the 64-bit value from wrapping: 4294967295 is kept, 4294967296
// gives 0.
std::uint32_t component_number(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Empties CancelState when it still holds the selection's own token.
struct ClearOwnToken {
  CancelState& state;
  const CancellationToken& token;
  ~ClearOwnToken() {
    // Comparing and emptying happen in one call on the state, and only for this token; a plain
    // clear would drop the token of a newer selection, which could then no longer be cancelled.
    state.replace_if([&](const auto& held) { return held && *held == token; }, std::nullopt);
  }
};

std::vector<std::uint8_t> xml_bytes(const Value& value) {
  std::string xml;
  try {
    xml = platform::plist::write_xml(value);
  } catch (const platform::plist::PlistError& error) {
    throw AppError::lockdown_pairing("Failed to serialize pairing file", error.what());
  }
  return {xml.begin(), xml.end()};
}

}  // namespace

bool is_version_below(std::string_view version, std::uint32_t major, std::uint32_t minor) {
  const std::size_t first_dot = version.find('.');
  // For "17.4.1" first is 17 and second is 4, the rest being ignored. "17" has no dot, so substr
  // takes the whole text and second stays 0, which puts it below 17.4.
  const std::uint32_t first = component_number(version.substr(0, first_dot));
  std::uint32_t second = 0;
  if (first_dot != std::string_view::npos) {
    const std::string_view rest = version.substr(first_dot + 1);
    second = component_number(rest.substr(0, rest.find('.')));
  }
  return first < major || (first == major && second < minor);
}

Value read_pairing_file_with_wifi(tethra::usbmuxd::UsbmuxdConnection& connection,
                                  const tethra::DeviceProvider& provider, const DeviceInfo& device,
                                  const CancellationToken& token) {
  const CancelWatch usbmuxd_watch(token, connection.stream.get());
  checkpoint(token);
  tethra::PairingFile pairing;
  try {
    pairing = tethra::usbmuxd::usbmuxd_read_pair_record(connection, device.udid);
  } catch (const TethraError& error) {
    throw AppError::lockdown_pairing("Failed to get pairing record for device", error.what());
  }
  checkpoint(token);

  std::optional<tethra::services::LockdownClient> lockdown;
  try {
    lockdown.emplace(tethra::services::lockdown_connect(provider));
  } catch (const TethraError& error) {
    throw AppError::device_coms_with_message("Failed to connect to lockdown", error.what());
  }
  // Declared after lockdown, so it is destroyed first and does not outlive the stream it was
  // given.
  const CancelWatch lockdown_watch(token, lockdown->connection().stream.get());
  checkpoint(token);
  try {
    lockdown->start_session(pairing);
  } catch (const TethraError& error) {
    throw AppError::device_coms_with_message("Failed to start lockdown session", error.what());
  }
  checkpoint(token);
  try {
    // Unlike the Wi-Fi connections switch below, a failure here ends the selection.
    lockdown->set_value("EnableWifiDebugging", true, kWirelessLockdownDomain);
  } catch (const TethraError& error) {
    throw AppError::lockdown_pairing("Failed to enable wifi debugging", error.what());
  }
  checkpoint(token);
  try {
    lockdown->set_value("EnableWifiConnections", true, kWirelessLockdownDomain);
  } catch (const TethraError& error) {
    // A refusal is only logged, but a cancellation could also have caused the error and must not
    // be passed over as one.
    checkpoint(token);
    platform::log::warn(kPairingTarget, "Could not enable Wi-Fi connections: {}", error.what());
  }

  std::vector<std::uint8_t> bytes;
  try {
    bytes = tethra::pairing_file_to_bytes(pairing);
  } catch (const TethraError& error) {
    throw AppError::lockdown_pairing("Failed to serialize pairing file", error.what());
  }
  try {
    return platform::plist::parse(bytes);
  } catch (const platform::plist::PlistError& error) {
    throw AppError::lockdown_pairing("Failed to parse pairing file as plist", error.what());
  }
}

std::vector<std::uint8_t> prepare_pairing_file(const platform::shell::AppHandle& app,
                                               const DeviceInfo& device,
                                               tethra::usbmuxd::UsbmuxdConnection& connection,
                                               const CancellationToken& token) {
  const tethra::UsbmuxdProvider provider = get_device_provider(SelectedDevice{device, {}});
  Value pairing_file;
  try {
    pairing_file = read_pairing_file_with_wifi(connection, provider, device, token);
  } catch (const AppError&) {
    // A cancellation shuts the connections down; the failure it causes is the cancellation.
    checkpoint(token);
    throw;
  }
  checkpoint(token);
  // 17.4 itself takes the remote path; 17.3.1 compares as 17.3 and stays with the lockdown file
  // alone.
  if (!is_version_below(device.version, 17, 4))
    return prepare_remote_pairing(app, device, provider, token, std::move(pairing_file));
  if (pairing_file.as_dictionary() == nullptr)
    throw AppError::lockdown_pairing("Lockdown plist was not a dictionary", "Invalid lockdown plist");
  return xml_bytes(pairing_file);
}

void set_selected_device(const platform::shell::AppHandle& app, DeviceState& device_state,
                         CancelState& cancel_state, std::optional<DeviceInfo> device) {
  if (!device) {
    // Cancel first: a running selection then stores nothing, so the phone cannot come back.
    if (const auto running = cancel_state.take()) running->cancel();
    device_state.replace(std::nullopt);
    return;
  }
  // Connecting comes before the token swap, so if it throws, an older selection goes on
  // undisturbed.
  tethra::usbmuxd::UsbmuxdConnection connection = usbmuxd_connect();
  const CancellationToken token;
  // The new token is in place before the older one is cancelled, so the older selection's
  // ClearOwnToken finds a token that is not its own and leaves it.
  if (const auto older = cancel_state.replace(token)) older->cancel();
  // At every exit, and only after the store below, so that deselecting meanwhile still reaches
  // this token; a newer selection's token stays.
  const ClearOwnToken clear{cancel_state, token};

  std::vector<std::uint8_t> prepared = prepare_pairing_file(app, *device, connection, token);
  connection.stream.reset();
  // The test and the store are one step under the state's lock, so a cancellation (a newer
  // selection, cancel_pairing or deselecting) that came first is never overwritten.
  if (!device_state.replace_if([&](const auto&) { return !token.cancelled(); },
                               SelectedDevice{*device, std::move(prepared)}))
    throw AppError::canceled(std::string(kPairingCanceled));
}

void cancel_pairing(CancelState& cancel_state) {
  // Taking the token empties the state, so a second call finds nothing to cancel; the selection
  // itself ends at its next checkpoint or at the final store.
  if (const auto running = cancel_state.take()) running->cancel();
}

}  // namespace palomire
