/*
 * Sends and receives length-prefixed property lists over a device connection and turns error
 * replies into exceptions. A request is serialised to XML, checked for size and written as length
 * then body; a reply is read in the same order, parsed and searched for an Error entry. A reply
 * without one is returned as a dictionary, otherwise its text is matched against the known
 * lockdown errors before a general error is thrown. Both directions share one byte stream, so each
 * frame must be written or read whole before the next.
 */
#include "tethra/framing.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "tethra/bytes.hpp"
#include "tethra/plist_log.hpp"

namespace tethra {
namespace {

constexpr std::string_view kTarget = "tethra";

using platform::plist::Dictionary;
using platform::plist::Value;

// Gives nullptr both for a missing key and for a value that is not a string, so callers treat the
// two alike.
const std::string* string_at(const Dictionary& reply, std::string_view key) {
  const Value* value = reply.find(key);
  return value == nullptr ? nullptr : value->as_string();
}

// The error text of an error reply, or nullopt when the reply is none.
std::optional<std::string> error_text(const Dictionary& reply) {
  const Value* error = reply.find("Error");
  if (error == nullptr) return std::nullopt;
  if (const auto* text = error->as_string()) return *text;
  if (const auto* number = error->as_integer()) {
    // A numeric error is replaced by its readable text when there is one, so that the text is what
    // gets matched and reported.
    if (const auto* text = string_at(reply, "ErrorString")) return *text;
    // The sign picks the accessor so that large unsigned values print correctly; -3 becomes "-3".
    return number->negative() ? fmt::format("{}", number->as_signed())
                              : fmt::format("{}", number->as_unsigned());
  }
  platform::log::error(kTarget, "Error is not a string or integer from read_plist: {}", loggable(*error));
  throw TethraError::unexpected_response("error value is not a string or integer");
}

}  // namespace

void send_plist(DeviceConnection& connection, const Value& value) {
  Stream& stream = established(connection);
  platform::log::debug(kTarget, "Sending plist: {}", platform::log::lazy([&] { return loggable(value); }));
  std::string body;
  try {
    body = platform::plist::write_xml(value);
  } catch (const platform::plist::PlistError& error) {
    throw TethraError::plist(error);
  }
  // Checked before anything is written, so a refused request leaves the stream untouched, and the
  // cast to 32 bits below cannot truncate.
  if (body.size() > kMaxPlistFrame) throw TethraError::plist("request exceeds the largest frame");
  std::vector<std::uint8_t> length;
  // Big-endian: a body of 300 bytes is preceded by 00 00 01 2C.
  put_be32(length, static_cast<std::uint32_t>(body.size()));
  write_all(stream, length);
  write_all(stream, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  stream.flush();
}

Dictionary read_plist(DeviceConnection& connection) {
  Stream& stream = established(connection);
  platform::log::debug(kTarget, "Reading response size");
  std::array<std::uint8_t, 4> length{};
  read_exact(stream, length);
  const std::uint32_t size = load_be32(length);
  // Checked before the buffer is allocated, since a 32-bit length could ask for almost 4 GiB. The
  // body stays unread, so no further frame can be read from this stream.
  if (size > kMaxPlistFrame)
    throw TethraError::unexpected_response(
        fmt::format("property-list frame of {} bytes exceeds the maximum of {}", size, kMaxPlistFrame));
  std::vector<std::uint8_t> body(size);
  read_exact(stream, body);
  Value value;
  try {
    value = platform::plist::parse(body);
  } catch (const platform::plist::PlistError& error) {
    throw TethraError::plist(error);
  }
  // Points into value, so value must outlive it; the log line below comes before the move that
  // empties the dictionary.
  Dictionary* reply = value.as_dictionary();
  if (reply == nullptr) throw TethraError::plist("reply is not a dictionary");
  platform::log::debug(kTarget, "Received plist: {}", platform::log::lazy([&] { return loggable(value); }));
  const std::optional<std::string> error = error_text(*reply);
  if (!error) return std::move(*reply);
  if (auto mapped = map_lockdown_error(*error, *reply)) throw std::move(*mapped);
  // Error "Foo" with description "bar" is reported as "Foo (bar)".
  if (const auto* description = string_at(*reply, "ErrorDescription"))
    throw TethraError::unknown_error_type(fmt::format("{} ({})", *error, *description));
  throw TethraError::unknown_error_type(*error);
}

std::optional<TethraError> map_lockdown_error(std::string_view error, const Dictionary& reply) {
  // These two are searched as substrings because the phrase may sit inside a longer text; the
  // names below must match exactly.
  if (error.find("NSDebugDescription=Canceled by user.") != std::string_view::npos)
    return TethraError::canceled_by_user();
  if (error.find("Developer mode is not enabled.") != std::string_view::npos)
    return TethraError::developer_mode_not_enabled();
  if (error == "DeviceLocked") return TethraError::device_locked();
  if (error == "GetProhibited") return TethraError::get_prohibited();
  if (error == "InvalidHostID") return TethraError::invalid_host_id();
  if (error == "InternalError") {
    const std::string* detail = string_at(reply, "DetailedError");
    const std::string text = detail != nullptr ? *detail : "No context";
    // An unmounted image arrives as an InternalError and is told apart only by this phrase in its
    // detail.
    if (text.find("There is no matching entry in the device map for") != std::string::npos)
      return TethraError::image_not_mounted();
    return TethraError::internal_error(text);
  }
  if (error == "SessionInactive") return TethraError::session_inactive();
  if (error == "MalformedCommand") return TethraError::malformed_command();
  if (error == "UserDeniedPairing") return TethraError::user_denied_pairing();
  if (error == "PasswordProtected") return TethraError::password_protected();
  if (error == "UnsupportedWatchKey") return TethraError::unsupported_watch_key();
  if (error == "PairingDialogResponsePending") return TethraError::pairing_dialog_response_pending();
  if (error == "ApplicationVerificationFailed") {
    const std::string* description = string_at(reply, "ErrorDescription");
    return TethraError::application_verification_failed(description != nullptr ? *description : "No context");
  }
  return std::nullopt;
}

}  // namespace tethra
