// The remote-pairing handshakes: pair-verify (the phone already trusts the record) with pair-setup
// (SRP with a fixed PIN, after the user confirms on the phone) as its fallback.
#pragma once

#include "tethra/remote_pairing/client.hpp"
#include "tethra/remote_pairing/record.hpp"

namespace tethra::remote_pairing {

// The handshake, then pair-verify; any failure of pair-verify is dropped and pair-setup runs on
// the same client. Throws TethraError.
void remote_pair(RemotePairingClient& client, RPPairing& record);

void attempt_pair_verify(RemotePairingClient& client);
void pair_verify(RemotePairingClient& client, const RPPairing& record);
void send_pair_verify_failed(RemotePairingClient& client);
// On success the record holds a new key pair and the phone's alt_irk, the client the SRP key as
// its shared key, channel keys derived from it and the phone's description.
void pair_setup(RemotePairingClient& client, RPPairing& record);

// The host's description of itself in pair-setup, as OPACK.
Bytes host_description(const RemotePairingClient& client, const RPPairing& record);

}  // namespace tethra::remote_pairing
