#include "corvane/anisette/remote_v3/state.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "corvane/util/storage.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "platform/report/report.hpp"

namespace corvane {

AnisetteState AnisetteState::fresh() {
  AnisetteState state;
  if (RAND_bytes(state.keychain_identifier.data(), static_cast<int>(state.keychain_identifier.size())) != 1) {
    ERR_clear_error();
    throw platform::report::Report("The system's random source failed");
  }
  return state;
}

std::vector<std::uint8_t> encode_anisette_state(const AnisetteState& state) {
  platform::plist::Dictionary dictionary;
  dictionary.insert_or_assign("keychain_identifier", platform::plist::Data(state.keychain_identifier.begin(),
                                                                           state.keychain_identifier.end()));
  if (state.adi_pb) dictionary.insert_or_assign("adi_pb", *state.adi_pb);
  const std::string text = platform::plist::write_xml(platform::plist::Value(std::move(dictionary)));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<AnisetteState> decode_anisette_state(std::span<const std::uint8_t> bytes) {
  platform::plist::Value value;
  try {
    value = platform::plist::parse(bytes);  // duplicate keys are refused by the reader
  } catch (const platform::plist::PlistError&) {
    return std::nullopt;
  }
  const platform::plist::Dictionary* dictionary = value.as_dictionary();
  if (dictionary == nullptr) return std::nullopt;
  const platform::plist::Value* identifier = dictionary->find("keychain_identifier");
  const platform::plist::Value* adi_pb = dictionary->find("adi_pb");
  if (identifier == nullptr || identifier->as_data() == nullptr || identifier->as_data()->size() != 16)
    return std::nullopt;
  if (adi_pb == nullptr || adi_pb->as_data() == nullptr) return std::nullopt;
  AnisetteState state;
  std::copy(identifier->as_data()->begin(), identifier->as_data()->end(), state.keychain_identifier.begin());
  state.adi_pb = *adi_pb->as_data();
  return state;
}

AnisetteState load_anisette_state(SideloadStorage& storage) {
  // A store that cannot be read is reported: treating it as empty would provision anew and
  // overwrite a state that may still be good.
  const std::optional<std::vector<std::uint8_t>> stored = [&] {
    try {
      return storage.retrieve_data(std::string(kAnisetteStateKey));
    } catch (platform::report::Report& report) {
      throw std::move(report).push_context(std::string(kAnisetteStateUnreadable));
    }
  }();
  if (!stored) {
    platform::log::info(kRemoteV3Target, "No existing anisette state found");
    return AnisetteState::fresh();
  }
  std::optional<AnisetteState> state = decode_anisette_state(*stored);
  if (!state) {
    platform::log::warn(kRemoteV3Target, "Failed to parse existing anisette state, starting fresh");
    return AnisetteState::fresh();
  }
  platform::log::info(kRemoteV3Target, "Loaded existing anisette state");
  return std::move(*state);
}

void save_anisette_state(SideloadStorage& storage, const AnisetteState& state) {
  storage.store_data(std::string(kAnisetteStateKey), encode_anisette_state(state));
}

}  // namespace corvane
