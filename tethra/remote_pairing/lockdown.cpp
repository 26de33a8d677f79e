#include "tethra/remote_pairing/lockdown.hpp"

#include <mutex>

#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "tethra/error.hpp"
#include "tethra/remote_pairing/pairing.hpp"
#include "tethra/services/lockdown.hpp"
#include "tethra/sni.hpp"

namespace tethra::remote_pairing {

namespace {

constexpr std::string_view kTarget = "tethra::remote_pairing";

// Closes the stream that the pairing waits on when the token is cancelled. Each stream is watched
// only while it is alive and in place (a TLS start replaces it), through a Watch held beside it.
class CancelTarget {
 public:
  explicit CancelTarget(const platform::tasks::CancellationToken& token)
      : token_(token), registration_(token.on_cancel([this] { close(); })) {}

  class Watch {
   public:
    Watch(CancelTarget* target, Stream* stream) : target_(target) {
      if (target_ != nullptr) target_->set(stream);
    }
    ~Watch() {
      if (target_ != nullptr) target_->set(nullptr);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    CancelTarget* target_;
  };

  // Between steps: a cancellation that came in meanwhile ends the pairing here.
  void check() const {
    if (token_.cancelled()) throw TethraError::canceled_by_user();
  }
  bool cancelled() const { return token_.cancelled(); }

 private:
  void set(Stream* stream) {
    std::lock_guard lock(mutex_);
    stream_ = stream;
    if (stream_ != nullptr && token_.cancelled()) stream_->shutdown();
  }
  void close() noexcept {
    std::lock_guard lock(mutex_);
    if (stream_ != nullptr) stream_->shutdown();
  }

  platform::tasks::CancellationToken token_;
  std::mutex mutex_;
  Stream* stream_ = nullptr;
  // Last: unregistered first, before the members the callback uses go away.
  platform::tasks::CancelRegistration registration_;
};

void check(const CancelTarget* cancel) {
  if (cancel != nullptr) cancel->check();
}

DeviceConnection connect_service(const DeviceProvider& provider, CancelTarget* cancel) {
  services::LockdownClient lockdown = services::lockdown_connect(provider);
  const PairingFile pairing = provider.get_pairing_file();
  // The TLS handshakes are short and replace the stream, so they run unwatched.
  check(cancel);
  const bool legacy = lockdown.start_session(pairing);
  check(cancel);
  std::optional<std::string> udid;
  std::optional<services::LockdownClient::ServiceInfo> info;
  {
    const CancelTarget::Watch watch(cancel, lockdown.connection().stream.get());
    try {
      const platform::plist::Value value = lockdown.get_value("UniqueDeviceID", std::nullopt);
      if (const auto* text = value.as_string()) udid = *text;
    } catch (const TethraError&) {
      // Only a label for the service connection; pairing goes on without it.
    }
    info = lockdown.start_service(kRemotePairingService, pairing.escrow_bag);
  }
  check(cancel);
  DeviceConnection connection = provider.connect(info->port);
  check(cancel);
  if (info->enable_service_ssl) start_tls(connection, provider.get_pairing_file(), legacy);
  connection.udid = std::move(udid);
  return connection;
}

}  // namespace

DeviceConnection connect_remote_pairing_service(const DeviceProvider& provider) {
  return connect_service(provider, nullptr);
}

CreatedPairing create_rppairing(const DeviceProvider& provider, const std::string& host_name,
                                const platform::tasks::CancellationToken& token) {
  CancelTarget cancel(token);
  try {
    RemotePairingClient client =
        RemotePairingClient::from_connection(connect_service(provider, &cancel), host_name);
    RPPairing record(as_bytes(host_name));
    {
      const CancelTarget::Watch watch(&cancel, client.channel().stream.get());
      cancel.check();
      remote_pair(client, record);
    }
    cancel.check();
    CreatedPairing created;
    created.bytes = record.to_bytes();
    try {
      created.value = platform::plist::parse(created.bytes);
    } catch (const platform::plist::PlistError& error) {
      throw TethraError::internal_error(std::string("Invalid RPPairing plist: ") + error.what());
    }
    platform::log::info(kTarget, "Paired remotely with {}", provider.label());
    return created;
  } catch (const TethraError&) {
    // A closed socket is how a cancellation shows; report it as such.
    if (cancel.cancelled()) throw TethraError::canceled_by_user();
    throw;
  }
}

}  // namespace tethra::remote_pairing
