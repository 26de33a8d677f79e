/*
 * Speaks the control protocol of the phone: requests and replies alternate on one connection,
 * first in plain text and, after start_session, over TLS. connect_service strings the steps
 * together, from the session through the service's port to a second connection, which is what the
 * caller receives. The legacy flag found while the session starts is carried along, because the
 * service connection may need TLS as well. Each request must have its reply read before the next
 * one is sent, or the answers would be taken for the wrong requests.
 */
#include "tethra/services/lockdown.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "tethra/error.hpp"
#include "tethra/framing.hpp"
#include "tethra/sni.hpp"

namespace tethra::services {
namespace {

constexpr std::string_view kTarget = "tethra::services::lockdown";

using platform::plist::Dictionary;
using platform::plist::Value;

}  // namespace

// Judges the text before the first dot, so "4.3.5" gives 4 and true, while "16.1" gives 16 and
// false. Text that is not a number from 0 to 255 gives false, which treats the phone as a current
// one.
bool is_legacy_version(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  // One leading plus has been dropped by now, so "+4.1" counts as 4, but "++4" and "-4" are
  // refused here.
  if (major.empty() || major.starts_with('+') || major.starts_with('-')) return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), value);
  // Parsing stops at the first character that is no digit, so the end must be compared too: "4b"
  // would otherwise pass as 4.
  if (error != std::errc{} || end != major.data() + major.size() || value > 255) return false;
  return value < 5;
}

LockdownClient lockdown_connect(const DeviceProvider& provider) {
  return LockdownClient(provider.connect(kLockdownPort));
}

// Key and domain are left out of the request when absent, not sent as empty strings. A reply
// without a Value is an error, so a caller for whom the value is optional has to catch
// TethraError.
Value LockdownClient::get_value(std::optional<std::string_view> key, std::optional<std::string_view> domain) {
  Dictionary request{{"Label", connection_.label}, {"Request", "GetValue"}};
  if (key) request.insert_or_assign("Key", *key);
  if (domain) request.insert_or_assign("Domain", *domain);
  send_plist(connection_, request);
  Dictionary reply = read_plist(connection_);
  Value* value = reply.find("Value");
  if (value == nullptr) throw TethraError::unexpected_response("missing Value in GetValue response");
  return std::move(*value);
}

void LockdownClient::set_value(std::string_view key, Value value, std::optional<std::string_view> domain) {
  Dictionary request{
      {"Label", connection_.label}, {"Request", "SetValue"}, {"Key", key}, {"Value", std::move(value)}};
  if (domain) request.insert_or_assign("Domain", *domain);
  send_plist(connection_, request);
  // The content is of no interest, but the reply must be taken off the stream, or the next request
  // would read it as its own answer. An error reply surfaces here as an exception.
  read_plist(connection_);
}

bool LockdownClient::start_session(const PairingFile& pairing) {
  // Tested outside the try block below, whose catch would swallow a TethraError raised for a
  // missing stream.
  if (!connection_.stream) throw TethraError::no_established_connection();
  bool legacy = false;
  try {
    // Asked before StartSession because start_tls needs the flag as soon as the session reply is
    // in.
    const Value version = get_value("ProductVersion", std::nullopt);
    if (const auto* text = version.as_string()) legacy = is_legacy_version(*text);
  } catch (const TethraError&) {
    // Without a version the phone is taken for a current one.
  }
  send_plist(connection_, Dictionary{{"Label", connection_.label},
                                     {"Request", "StartSession"},
                                     {"HostID", pairing.host_id},
                                     {"SystemBUID", pairing.system_buid}});
  const Dictionary reply = read_plist(connection_);
  const Value* ssl = reply.find("EnableSessionSSL");
  if (ssl == nullptr || ssl->as_bool() == nullptr)
    throw TethraError::unexpected_response("missing EnableSessionSSL in StartSession response");
  if (!*ssl->as_bool())
    throw TethraError::unexpected_response("EnableSessionSSL is false in StartSession response");
  // The plain reply has been read in full, so the next bytes on the socket belong to the
  // handshake. From here on the other requests of this client travel encrypted.
  start_tls(connection_, pairing, legacy);
  return legacy;
}

LockdownClient::ServiceInfo LockdownClient::start_service(std::string_view service,
                                                          const std::optional<Bytes>& escrow_bag) {
  Dictionary request{{"Request", "StartService"}, {"Service", service}};
  if (escrow_bag) request.insert_or_assign("EscrowBag", *escrow_bag);
  send_plist(connection_, request);
  const Dictionary reply = read_plist(connection_);
  const Value* ssl = reply.find("EnableServiceSSL");
  // A missing or non-boolean entry means no TLS for the service, unlike in start_session, where
  // the same gap is an error.
  const bool enable_ssl = ssl != nullptr && ssl->as_bool() != nullptr && *ssl->as_bool();
  const Value* port_value = reply.find("Port");
  const auto* port = port_value == nullptr ? nullptr : port_value->as_integer();
  if (port == nullptr) {
    platform::log::error(kTarget, "Response didn't contain an integer port");
    throw TethraError::unexpected_response("missing Port in StartService response");
  }
  // The sign is tested before as_unsigned is used below, so the range check works on a number
  // known not to be negative.
  if (port->negative()) {
    platform::log::error(kTarget, "Port isn't an unsigned integer!");
    throw TethraError::unexpected_response("Port is not an unsigned integer in StartService response");
  }
  // Cutting a larger number down to 16 bits would connect to some other port of the phone.
  if (port->as_unsigned() == 0 || port->as_unsigned() > 0xFFFF) {
    platform::log::error(kTarget, "Port {} is not a TCP port", port->as_unsigned());
    throw TethraError::unexpected_response(
        fmt::format("Port {} is out of range in StartService response", port->as_unsigned()));
  }
  // The value lies between 1 and 65535 here, so the cast loses nothing.
  return {static_cast<std::uint16_t>(port->as_unsigned()), enable_ssl};
}

DeviceConnection connect_service(const DeviceProvider& provider, std::string_view service) {
  LockdownClient lockdown = lockdown_connect(provider);
  const PairingFile pairing = provider.get_pairing_file();
  const bool legacy = lockdown.start_session(pairing);
  std::optional<std::string> udid;
  try {
    const Value value = lockdown.get_value("UniqueDeviceID", std::nullopt);
    if (const auto* text = value.as_string()) udid = *text;
  } catch (const TethraError&) {
    // The identifier is only a convenience for later callers.
  }
  const LockdownClient::ServiceInfo info = lockdown.start_service(service);
  DeviceConnection connection = provider.connect(info.port);
  // The flag comes from the lockdown session, since the service connection has no version request
  // of its own to learn it from.
  if (info.enable_service_ssl) start_tls(connection, provider.get_pairing_file(), legacy);
  connection.udid = std::move(udid);
  return connection;
}

}  // namespace tethra::services
