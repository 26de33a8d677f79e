// The anisette source interface.
#pragma once

#include <optional>
#include <string>

#include "corvane/anisette/data.hpp"
#include "corvane/anisette/remote_v3/messages.hpp"

namespace corvane {

class GrandSlamClient;

struct HeadersOutcome {
  enum class Kind { Data, NeedsProvisioning, NeedsReset };
  Kind kind;
  std::optional<AnisetteData> data;  // set for Data

  static HeadersOutcome of(AnisetteData data) { return {Kind::Data, std::move(data)}; }
  static HeadersOutcome needs_provisioning() { return {Kind::NeedsProvisioning, std::nullopt}; }
  static HeadersOutcome needs_reset() { return {Kind::NeedsReset, std::nullopt}; }
};

// The const operations may run side by side; `provision` must run alone (the anisette cache
// guards the provider with a reader-writer lock). Failures throw a report.
class AnisetteProvider {
 public:
  virtual ~AnisetteProvider() = default;
  virtual HeadersOutcome fetch_provider_data() const = 0;
  // New data for the sign-in service's X-Apple-I-MD-DATA text.
  virtual HeadersOutcome fetch_provider_data_resync(const std::string& md_data) const = 0;
  virtual AnisetteClientInfo provider_client_info() const = 0;
  virtual void provision(const GrandSlamClient& client, bool reset) = 0;
};

}  // namespace corvane
