/*
 * Turns error values into two texts: a display sentence for people and a debug form that names the
 * variant and its payload. A TethraError builds its display text once, in its constructor, through
 * display_of, which hands nested errors to their own display overloads. Its debug() instead builds
 * the text on each call by visiting the payload with PayloadDebug. Most names and fixed texts sit
 * in tables indexed by the numeric value of an enum, so table order and enum order must change
 * together. AFC codes are the exception and are searched by value.
 */
#include "tethra/error.hpp"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/report/report.hpp"

namespace tethra {

namespace {

using platform::report::debug_quoted;

// Wraps an already formatted payload in its variant name: "UnknownTlv" and "7" give UnknownTlv(7).
// Nested errors come out nested, as in Usbmuxd(BadDevice).
std::string call(std::string_view name, std::string_view arguments) {
  return fmt::format("{}({})", name, arguments);
}

// Position is the numeric value of TethraError::Kind, and kind_name does not check the index. A
// new Kind needs an entry at the same position here and in kFixedTexts. The explicit size rejects
// surplus entries at compile time, but a missing one only leaves an empty name at the end.
constexpr std::array<std::string_view, 44> kKindNames = {
    "Socket",
    "PemParseFailed",
    "Tls",
    "TlsBuilderFailed",
    "Timeout",
    "Plist",
    "Utf8",
    "Utf8Error",
    "Json",
    "AddrParseError",
    "NotEnoughBytes",
    "IntegerOverflow",
    "UnexpectedResponse",
    "GetProhibited",
    "UnknownErrorType",
    "InternalError",
    "SessionInactive",
    "InvalidHostID",
    "NoEstablishedConnection",
    "NotFound",
    "ServiceNotFound",
    "DeviceNotFound",
    "DeviceLocked",
    "DeveloperModeNotEnabled",
    "UnsupportedWatchKey",
    "MalformedCommand",
    "CanceledByUser",
    "BadBuildManifest",
    "ImageNotMounted",
    "PairingDialogResponsePending",
    "UserDeniedPairing",
    "PasswordProtected",
    "FfiInvalidArg",
    "FfiInvalidString",
    "FfiBufferTooSmall",
    "InvalidArgument",
    "Heartbeat",
    "CdTunnel",
    "Usbmuxd",
    "RemotePairing",
    "Xpc",
    "Afc",
    "InstallationProxy",
    "ApplicationVerificationFailed",
};

// Display texts of the variants whose text does not depend on the payload.
constexpr std::array<std::string_view, 44> kFixedTexts = {
    "device socket io failed",
    "PEM parse failed",
    "TLS error",
    "TLS verification build failed",
    "Operation Timeout",
    "io on plist",
    "can't convert bytes to utf8",
    "failed to parse bytes as valid utf8",
    "JSON serialization failed",
    "cannot parse string as IpAddr",
    "",  // NotEnoughBytes
    "integer overflow",
    "",  // UnexpectedResponse
    "this request was prohibited",
    "",  // UnknownErrorType
    "internal error",
    "no SSL session is active",
    "device does not have pairing file",
    "no established connection",
    "not found",
    "service not found",
    "device not found",
    "device locked",
    "Developer mode is not enabled",
    "unsupported watch key",
    "malformed command",
    "canceled by user",
    "bad build manifest",
    "image not mounted",
    "pairing trust dialog pending",
    "user denied pairing trust",
    "device is locked",
    "invalid arguments were passed",
    "invalid string was passed",
    "",  // FfiBufferTooSmall
    "invalid argument passed",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",  // nested errors and ApplicationVerificationFailed
};

// Ties one AFC code to its debug name and its display text, so both forms come from the same row.
struct AfcEntry {
  AfcErrorCode code;
  std::string_view name;
  std::string_view text;
};

// Rows are found by code, so their order is free except for position 1, which afc_entry uses as
// its fallback and which must stay UnknownError.
constexpr std::array<AfcEntry, 31> kAfcCodes = {{
    {AfcErrorCode::Success, "Success", "Success"},
    {AfcErrorCode::UnknownError, "UnknownError", "Unknown error"},
    {AfcErrorCode::OpHeaderInvalid, "OpHeaderInvalid", "Operation header invalid"},
    {AfcErrorCode::NoResources, "NoResources", "No resources available"},
    {AfcErrorCode::ReadError, "ReadError", "Read error"},
    {AfcErrorCode::WriteError, "WriteError", "Write error"},
    {AfcErrorCode::UnknownPacketType, "UnknownPacketType", "Unknown packet type"},
    {AfcErrorCode::InvalidArg, "InvalidArg", "Invalid argument"},
    {AfcErrorCode::ObjectNotFound, "ObjectNotFound", "Object not found"},
    {AfcErrorCode::ObjectIsDir, "ObjectIsDir", "Object is a directory"},
    {AfcErrorCode::PermDenied, "PermDenied", "Permission denied"},
    {AfcErrorCode::ServiceNotConnected, "ServiceNotConnected", "Service not connected"},
    {AfcErrorCode::OpTimeout, "OpTimeout", "Operation timed out"},
    {AfcErrorCode::TooMuchData, "TooMuchData", "Too much data"},
    {AfcErrorCode::EndOfData, "EndOfData", "End of data"},
    {AfcErrorCode::OpNotSupported, "OpNotSupported", "Operation not supported"},
    {AfcErrorCode::ObjectExists, "ObjectExists", "Object already exists"},
    {AfcErrorCode::ObjectBusy, "ObjectBusy", "Object is busy"},
    {AfcErrorCode::NoSpaceLeft, "NoSpaceLeft", "No space left"},
    {AfcErrorCode::OpWouldBlock, "OpWouldBlock", "Operation would block"},
    {AfcErrorCode::IoError, "IoError", "I/O error"},
    {AfcErrorCode::OpInterrupted, "OpInterrupted", "Operation interrupted"},
    {AfcErrorCode::OpInProgress, "OpInProgress", "Operation in progress"},
    {AfcErrorCode::InternalError, "InternalError", "Internal error"},
    {AfcErrorCode::MuxError, "MuxError", "Multiplexer error"},
    {AfcErrorCode::NoMem, "NoMem", "Out of memory"},
    {AfcErrorCode::NotEnoughData, "NotEnoughData", "Not enough data"},
    {AfcErrorCode::DirNotEmpty, "DirNotEmpty", "Directory not empty"},
    {AfcErrorCode::UnknownOpcode, "UnknownOpcode", "Unknown AFC opcode"},
    {AfcErrorCode::InvalidMagic, "InvalidMagic", "Invalid AFC magic"},
    {AfcErrorCode::MissingAttribute, "MissingAttribute", "Missing file attribute"},
}};

// Searches instead of indexing because the accepted codes jump from 23 to 30: a code of 30 sits at
// position 24. The returned reference points into the static table and stays valid.
const AfcEntry& afc_entry(AfcErrorCode code) {
  for (const AfcEntry& entry : kAfcCodes) {
    if (entry.code == code) return entry;
  }
  return kAfcCodes[1];  // only reachable through a cast of an unassigned value
}

// The enum value is the index, unchecked, so the names must keep the order of UsbmuxdError::Kind.
// The views refer to string literals and outlive the call.
std::string_view usbmuxd_name(UsbmuxdError::Kind kind) {
  constexpr std::array<std::string_view, 7> names = {
      "ConnectionRefused", "BadCommand",          "BadDevice",         "BadVersion",
      "MissingField",      "UnexpectedFieldType", "UnknownMessageType"};
  return names[static_cast<std::size_t>(kind)];
}

// The same position rule ties this list to RemotePairingError::Kind; an entry out of place would
// put the wrong name in debug texts while display stays right.
std::string_view remote_pairing_name(RemotePairingError::Kind kind) {
  constexpr std::array<std::string_view, 7> names = {
      "UnknownTlv",       "MalformedTlv",  "PairingRejected", "Base64DecodeError",
      "PairVerifyFailed", "SrpAuthFailed", "ChachaEncryption"};
  return names[static_cast<std::size_t>(kind)];
}

// Indexed by XpcError::Kind in the same way; a kind added in the middle of the enum shifts each
// later name.
std::string_view xpc_name(XpcError::Kind kind) {
  constexpr std::array<std::string_view, 10> names = {
      "UnknownFrame",    "UnknownHttpSetting",   "UninitializedStreamId", "UnknownXpcType",  "MalformedXpc",
      "InvalidXpcMagic", "UnexpectedXpcVersion", "InvalidCString",        "HttpStreamReset", "HttpGoAway"};
  return names[static_cast<std::size_t>(kind)];
}

// fmt prints uint8_t as a number, not a character: bytes 0xC3 and 0x28 give [195, 40], and an
// empty vector gives [].
std::string decimal_list(const std::vector<std::uint8_t>& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// The diagnostic form of one payload.
struct PayloadDebug {
  // TethraError::debug() returns before visiting an empty payload, but std::visit needs an
  // overload for each alternative. Without this one the template below would match and fail to
  // compile.
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(const TethraError::Io& io) const {
    // An error_code with value 0 tests false: there is no system error to show, so only the
    // message is printed.
    if (!io.code) return debug_quoted(io.message);
    // Doubled braces are fmt's escape for literal ones, so the result has the shape Os { code: 5,
    // category: ..., message: ... }.
    return fmt::format("Os {{ code: {}, category: {}, message: {} }}", io.code.value(),
                       debug_quoted(io.code.category().name()), debug_quoted(io.message));
  }
  std::string operator()(const TethraError::Foreign& foreign) const { return debug_quoted(foreign.message); }
  std::string operator()(const TethraError::InvalidUtf8& utf8) const {
    return fmt::format("{}, {}", decimal_list(utf8.bytes), debug_quoted(utf8.message));
  }
  // Prints the pair in stored order, which means different things by kind: for NotEnoughBytes it
  // is received then expected, for FfiBufferTooSmall needed then received.
  std::string operator()(const TethraError::Sizes& sizes) const {
    return fmt::format("{}, {}", sizes.first, sizes.second);
  }
  // A plain function wins over an equally good template, so strings are quoted here and do not
  // reach the template below.
  std::string operator()(const std::string& text) const { return debug_quoted(text); }
  // Takes the remaining payload types, the nested errors. The qualified name is looked up where
  // this template is defined, without argument-dependent lookup, so a new nested type needs its
  // debug overload declared above this point.
  template <class Nested>
  std::string operator()(const Nested& nested) const {
    return tethra::debug(nested);
  }
};

// The kind decides which alternative is read, and std::get throws std::bad_variant_access if the
// payload holds another. Kind and payload must therefore be paired correctly when the error is
// built, since the constructor calls this.
std::string display_of(TethraError::Kind kind, const TethraError::Payload& payload) {
  using Kind = TethraError::Kind;
  switch (kind) {
    case Kind::NotEnoughBytes: {
      // The text swaps the stored order: a payload of (3, 8) reads "expected 8, got 3".
      const auto& sizes = std::get<TethraError::Sizes>(payload);  // (received, expected)
      return fmt::format("not enough bytes, expected {}, got {}", sizes.second, sizes.first);
    }
    case Kind::FfiBufferTooSmall: {
      // No swap here: (64, 16) reads "needs 64, got 16".
      const auto& sizes = std::get<TethraError::Sizes>(payload);  // (needed, received)
      return fmt::format("buffer passed is too small - needs {}, got {}", sizes.first, sizes.second);
    }
    case Kind::UnexpectedResponse:
      return fmt::format("unexpected response from device: {}", std::get<std::string>(payload));
    case Kind::UnknownErrorType:
      return fmt::format("unknown error `{}` returned from device", std::get<std::string>(payload));
    case Kind::InternalError: {
      // "internal error" alone tells the user nothing; the carried text says what failed.
      const auto& detail = std::get<std::string>(payload);
      if (detail.empty()) return "internal error";
      return fmt::format("internal error: {}", detail);
    }
    case Kind::ApplicationVerificationFailed:
      return fmt::format("Application verification failed: {}", std::get<std::string>(payload));
    // The nested display text is passed through with no prefix, so it has to make sense alone.
    case Kind::Heartbeat:
      return display(std::get<HeartbeatError>(payload));
    case Kind::CdTunnel:
      return display(std::get<CdTunnelError>(payload));
    case Kind::Usbmuxd:
      return display(std::get<UsbmuxdError>(payload));
    case Kind::RemotePairing:
      return display(std::get<RemotePairingError>(payload));
    case Kind::Xpc:
      return display(std::get<XpcError>(payload));
    case Kind::Afc:
      // Unlike the other nested errors, AFC gets a prefix, because its table texts are bare:
      // ObjectNotFound becomes "afc error: Object not found".
      return fmt::format("afc error: {}", display(std::get<AfcErrorCode>(payload)));
    case Kind::InstallationProxy:
      return display(std::get<InstallationProxyError>(payload));
    // Kinds with a payload can end here too: Socket shows only its fixed sentence, and its code
    // and message appear only through debug() and text(). A new Kind whose text depends on its
    // payload needs its own case, or it shows its table entry.
    default:
      return std::string(kFixedTexts[static_cast<std::size_t>(kind)]);
  }
}

}  // namespace

// Maps a raw number to the enum and keeps unassigned values out of it: 8 is cast as it stands,
// while 0, 24 to 29 and 37 upward become UnknownError. Zero is included, so callers must recognise
// success before calling. The range is tested on the full 64 bits, so a huge value cannot shrink
// into a valid code.
AfcErrorCode afc_error_from_code(std::uint64_t code) {
  if ((code >= 1 && code <= 23) || (code >= 30 && code <= 36)) return static_cast<AfcErrorCode>(code);
  return AfcErrorCode::UnknownError;
}

// Only the last three kinds read text(); the debug overload uses the same split, so a kind that
// gains a text must change in both.
std::string display(const UsbmuxdError& error) {
  using Kind = UsbmuxdError::Kind;
  switch (error.kind()) {
    case Kind::ConnectionRefused:
      return "device refused connection";
    case Kind::BadCommand:
      return "bad command";
    case Kind::BadDevice:
      return "bad device";
    case Kind::BadVersion:
      return "usb bad version";
    case Kind::MissingField:
      return fmt::format("request missing required field: {}", error.text());
    case Kind::UnexpectedFieldType:
      return fmt::format("request field had an unexpected type: {}", error.text());
    case Kind::UnknownMessageType:
      return fmt::format("unknown or unsupported MessageType: {}", error.text());
  }
  // With no default label, the compiler can warn about a Kind that lacks a case. Only a value cast
  // from outside the enum gets here, and it yields an empty string.
  return {};
}

std::string display(const RemotePairingError& error) {
  using Kind = RemotePairingError::Kind;
  switch (error.kind()) {
    case Kind::UnknownTlv:
      return fmt::format("Unknown TLV: {}", error.tlv_type());
    case Kind::MalformedTlv:
      return "Malformed TLV";
    case Kind::PairingRejected:
      return fmt::format("Pairing rejected: {}", error.text());
    // The carried text is left out here and in the ChachaEncryption case; debug() prints it for
    // both.
    case Kind::Base64DecodeError:
      return "Base64 decode error";
    case Kind::PairVerifyFailed:
      return "Pair verify failed";
    case Kind::SrpAuthFailed:
      return "SRP auth failed";
    case Kind::ChachaEncryption:
      return "Chacha encryption error";
  }
  return {};
}

// Which accessor is meaningful depends on the kind: number() for the three unknown-type cases,
// text() for HttpGoAway, and neither for the others.
std::string display(const XpcError& error) {
  using Kind = XpcError::Kind;
  switch (error.kind()) {
    case Kind::UnknownFrame:
      return fmt::format("unknown http frame type: {}", error.number());
    case Kind::UnknownHttpSetting:
      return fmt::format("unknown http setting type: {}", error.number());
    case Kind::UninitializedStreamId:
      return "uninitialized stream ID";
    case Kind::UnknownXpcType:
      return fmt::format("unknown XPC type: {}", error.number());
    case Kind::MalformedXpc:
      return "malformed XPC message";
    case Kind::InvalidXpcMagic:
      return "invalid XPC magic";
    case Kind::UnexpectedXpcVersion:
      return "unexpected XPC version";
    case Kind::InvalidCString:
      return "invalid C string";
    case Kind::HttpStreamReset:
      return "stream reset";
    case Kind::HttpGoAway:
      return fmt::format("go away packet received: {}", error.text());
  }
  return {};
}

std::string display(AfcErrorCode code) {
  return std::string(afc_entry(code).text);
}

std::string display(HeartbeatError error) {
  // Anything but SleepyTime reads as a timeout, here and in the debug overload, so a third value
  // would need a branch in both.
  return error == HeartbeatError::SleepyTime ? "device went to sleep" : "heartbeat timeout";
}

std::string display(CdTunnelError error) {
  switch (error) {
    case CdTunnelError::PacketTooShort:
      return "CDTunnel packet too short";
    case CdTunnelError::InvalidMagic:
      return "CDTunnel packet invalid magic";
    case CdTunnelError::SizeMismatch:
      return "proclaimed packet size does not match actual size";
  }
  return {};
}

std::string display(const InstallationProxyError& error) {
  if (error.kind() == InstallationProxyError::Kind::OperationFailed) {
    return fmt::format("installation proxy operation failed: {}", error.text());
  }
  // Reached for every kind other than OperationFailed, so a new kind would be reported as a
  // malformed archive until it has its own branch.
  return fmt::format("malformed package archive: {}", error.text());
}

// Kinds that carry a text print as name(text), the rest as the bare name. A new kind with a text
// must join the case list, or the default drops its text.
std::string debug(const UsbmuxdError& error) {
  const std::string_view name = usbmuxd_name(error.kind());
  switch (error.kind()) {
    case UsbmuxdError::Kind::MissingField:
    case UsbmuxdError::Kind::UnexpectedFieldType:
    case UsbmuxdError::Kind::UnknownMessageType:
      return call(name, debug_quoted(error.text()));
    default:
      return std::string(name);
  }
}

std::string debug(const RemotePairingError& error) {
  const std::string_view name = remote_pairing_name(error.kind());
  switch (error.kind()) {
    // The TLV type is printed as a decimal number, not quoted like the texts below.
    case RemotePairingError::Kind::UnknownTlv:
      return call(name, std::to_string(error.tlv_type()));
    case RemotePairingError::Kind::PairingRejected:
    case RemotePairingError::Kind::Base64DecodeError:
    case RemotePairingError::Kind::ChachaEncryption:
      return call(name, debug_quoted(error.text()));
    default:
      return std::string(name);
  }
}

// Numbers are printed bare and the go-away text quoted, so an unknown frame 12 gives
// UnknownFrame(12) and a stream reset gives HttpStreamReset.
std::string debug(const XpcError& error) {
  const std::string_view name = xpc_name(error.kind());
  switch (error.kind()) {
    case XpcError::Kind::UnknownFrame:
    case XpcError::Kind::UnknownHttpSetting:
    case XpcError::Kind::UnknownXpcType:
      return call(name, std::to_string(error.number()));
    case XpcError::Kind::HttpGoAway:
      return call(name, debug_quoted(error.text()));
    default:
      return std::string(name);
  }
}

// Uses the same row as display, so an unassigned value prints as UnknownError in both forms.
std::string debug(AfcErrorCode code) {
  return std::string(afc_entry(code).name);
}

std::string debug(HeartbeatError error) {
  return error == HeartbeatError::SleepyTime ? "SleepyTime" : "Timeout";
}

std::string debug(CdTunnelError error) {
  switch (error) {
    case CdTunnelError::PacketTooShort:
      return "PacketTooShort";
    case CdTunnelError::InvalidMagic:
      return "InvalidMagic";
    case CdTunnelError::SizeMismatch:
      return "SizeMismatch";
  }
  return {};
}

// Both kinds carry a text, so the parentheses are printed even when it is empty.
std::string debug(const InstallationProxyError& error) {
  const std::string_view name = error.kind() == InstallationProxyError::Kind::OperationFailed
                                    ? "OperationFailed"
                                    : "MalformedPackageArchive";
  return call(name, debug_quoted(error.text()));
}

// The argument is moved into payload_, so display_of must read the member, not the parameter.
// Members are initialised in declaration order, whatever this list says, so kind_ and payload_
// must be declared before display_.
TethraError::TethraError(Kind kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)), display_(display_of(kind_, payload_)) {}

TethraError TethraError::socket(std::error_code code) {
  return socket(code, code.message());
}

// The given message replaces the system's text for the code, while the code itself is kept for
// debug(). Neither changes the display text, which is fixed for Socket.
TethraError TethraError::socket(std::error_code code, std::string message) {
  return TethraError(Kind::Socket, Io{code, std::move(message)});
}

// Returns the message the payload itself carries; for sizes, nested errors and empty payloads it
// returns the shared empty string. The reference otherwise points into this error, so it must not
// be used after the error is gone.
const std::string& TethraError::text() const noexcept {
  static const std::string empty;
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  if (const auto* io = std::get_if<Io>(&payload_)) return io->message;
  if (const auto* foreign = std::get_if<Foreign>(&payload_)) return foreign->message;
  if (const auto* utf8 = std::get_if<InvalidUtf8>(&payload_)) return utf8->message;
  return empty;
}

std::string TethraError::debug() const {
  const std::string_view name = kind_name(kind_);
  // Without a payload the name stands alone, as in DeviceLocked; otherwise the visitor fills the
  // parentheses, as in NotEnoughBytes(3, 8) or Afc(ObjectNotFound).
  if (std::holds_alternative<std::monostate>(payload_)) return std::string(name);
  return call(name, std::visit(PayloadDebug{}, payload_));
}

std::string_view kind_name(TethraError::Kind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// Appends to out and keeps what the caller has already put there.
void tethra_error_display(const TethraError& error, std::string& out) {
  out += error.what();
}

std::string tethra_error_display(const TethraError& error) {
  return error.what();
}

}  // namespace tethra
