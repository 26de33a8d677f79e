#include "src/pairing/remote_preparation.hpp"

#include "src/lib/app_error.hpp"

namespace palomire {

std::vector<std::uint8_t> prepare_remote_pairing(const platform::shell::AppHandle&, const DeviceInfo&,
                                                 const tethra::DeviceProvider&,
                                                 const platform::tasks::CancellationToken& token,
                                                 platform::plist::Value) {
  if (token.cancelled()) throw AppError::canceled("Pairing");
  // TODO: find or create the phone's remote-pairing record (remote_pair) and merge its keys into
  // the pairing file. Until then such a phone cannot be selected.
  throw AppError::remote_pairing(std::string(kRemotePairingUnavailable));
}

}  // namespace palomire
