// The simulated device's identity and provisioning data, kept in the sideloading storage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/anisette/data.hpp"

namespace corvane {

class SideloadStorage;

inline constexpr std::string_view kAnisetteStateKey = "anisette_state";
inline constexpr std::string_view kRemoteV3Target = "corvane::anisette::remote_v3";

struct AnisetteState {
  KeychainIdentifier keychain_identifier{};
  std::optional<std::vector<std::uint8_t>> adi_pb;

  // A random identifier from the system's secure source, no provisioning data.
  static AnisetteState fresh();
};

// The stored form: an XML property list with keychain_identifier and, when present, adi_pb.
std::vector<std::uint8_t> encode_anisette_state(const AnisetteState& state);
// Reads an XML or binary stored form; nullopt when it is unreadable (both keys are required).
std::optional<AnisetteState> decode_anisette_state(std::span<const std::uint8_t> bytes);

inline constexpr std::string_view kAnisetteStateUnreadable = "Failed to read the stored anisette state";

// The stored state, or a new one when there is none or its bytes are not a state. A storage
// that cannot be read throws its report under kAnisetteStateUnreadable.
AnisetteState load_anisette_state(SideloadStorage& storage);
// Replaces the stored entry; throws the storage's error.
void save_anisette_state(SideloadStorage& storage, const AnisetteState& state);

}  // namespace corvane
