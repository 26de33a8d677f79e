// The device library's error: one variant per failure, each with a fixed English text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace tethra {

// The multiplexer's own failures.
class UsbmuxdError {
 public:
  // Each kind is set by its own factory below; the constructor is private, so outside code cannot
  // pair a kind with a text that does not belong to it.
  enum class Kind {
    ConnectionRefused,
    BadCommand,
    BadDevice,
    BadVersion,
    MissingField,
    UnexpectedFieldType,
    UnknownMessageType
  };

  static UsbmuxdError connection_refused() { return UsbmuxdError(Kind::ConnectionRefused, {}); }
  static UsbmuxdError bad_command() { return UsbmuxdError(Kind::BadCommand, {}); }
  static UsbmuxdError bad_device() { return UsbmuxdError(Kind::BadDevice, {}); }
  static UsbmuxdError bad_version() { return UsbmuxdError(Kind::BadVersion, {}); }
  // The key is taken by value and moved, so a temporary string is stored without a copy.
  // missing_field("Port") gives kind MissingField and text "Port".
  static UsbmuxdError missing_field(std::string key) {
    return UsbmuxdError(Kind::MissingField, std::move(key));
  }
  static UsbmuxdError unexpected_field_type(std::string key) {
    return UsbmuxdError(Kind::UnexpectedFieldType, std::move(key));
  }
  static UsbmuxdError unknown_message_type(std::string type) {
    return UsbmuxdError(Kind::UnknownMessageType, std::move(type));
  }

  Kind kind() const noexcept { return kind_; }
  // The key or message type of the last three kinds; empty for the others.
  const std::string& text() const noexcept { return text_; }
  // Compares the kind and the text, so two MissingField errors naming different keys are not
  // equal. TethraError's own comparison relies on this one when its payload is a UsbmuxdError.
  friend bool operator==(const UsbmuxdError&, const UsbmuxdError&) = default;

 private:
  UsbmuxdError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Failures of remote pairing.
class RemotePairingError {
 public:
  // UnknownTlv carries a type byte; PairingRejected, Base64DecodeError and ChachaEncryption carry
  // a text; the other three carry nothing beyond the kind.
  enum class Kind {
    UnknownTlv,
    MalformedTlv,
    PairingRejected,
    Base64DecodeError,
    PairVerifyFailed,
    SrpAuthFailed,
    ChachaEncryption
  };

  // The offending type byte is kept and the text stays empty: unknown_tlv(31) gives tlv_type() 31
  // and text() "".
  static RemotePairingError unknown_tlv(std::uint8_t type) {
    return RemotePairingError(Kind::UnknownTlv, type, {});
  }
  // The 0 is only a filler for the unused type member, as in the other factories that have no type
  // to report.
  static RemotePairingError malformed_tlv() { return RemotePairingError(Kind::MalformedTlv, 0, {}); }
  static RemotePairingError pairing_rejected(std::string reason) {
    return RemotePairingError(Kind::PairingRejected, 0, std::move(reason));
  }
  // `message` is the decoder's or the cipher's own error text.
  static RemotePairingError base64_decode_error(std::string message) {
    return RemotePairingError(Kind::Base64DecodeError, 0, std::move(message));
  }
  static RemotePairingError pair_verify_failed() { return RemotePairingError(Kind::PairVerifyFailed, 0, {}); }
  static RemotePairingError srp_auth_failed() { return RemotePairingError(Kind::SrpAuthFailed, 0, {}); }
  static RemotePairingError chacha_encryption(std::string message) {
    return RemotePairingError(Kind::ChachaEncryption, 0, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  // Gives 0 for the kinds without a type. Since unknown_tlv(0) also stores 0, check kind() before
  // reading a meaning into the number.
  std::uint8_t tlv_type() const noexcept { return tlv_type_; }
  // The reason of PairingRejected or the message of Base64DecodeError and ChachaEncryption; the
  // other factories leave it empty.
  const std::string& text() const noexcept { return text_; }
  // All three members take part, so unknown_tlv(1) and unknown_tlv(2) differ although their kind
  // is the same.
  friend bool operator==(const RemotePairingError&, const RemotePairingError&) = default;

 private:
  RemotePairingError(Kind kind, std::uint8_t tlv_type, std::string text)
      : kind_(kind), tlv_type_(tlv_type), text_(std::move(text)) {}
  Kind kind_;
  std::uint8_t tlv_type_;
  std::string text_;
};

// Failures of an XPC transport carried in HTTP/2 frames.
class XpcError {
 public:
  // UnknownFrame, UnknownHttpSetting and UnknownXpcType carry a number, HttpGoAway carries a text,
  // and the remaining kinds carry neither.
  enum class Kind {
    UnknownFrame,
    UnknownHttpSetting,
    UninitializedStreamId,
    UnknownXpcType,
    MalformedXpc,
    InvalidXpcMagic,
    UnexpectedXpcVersion,
    InvalidCString,
    HttpStreamReset,
    HttpGoAway,
  };

  // The 8-bit frame type is widened into the shared 32-bit number without loss: unknown_frame(255)
  // gives number() 255.
  static XpcError unknown_frame(std::uint8_t type) { return XpcError(Kind::UnknownFrame, type, {}); }
  // HTTP/2 setting identifiers are 16 bits wide, hence the parameter type. The same number as a
  // frame type and as a setting gives unequal errors, because the kind is compared too.
  static XpcError unknown_http_setting(std::uint16_t type) {
    return XpcError(Kind::UnknownHttpSetting, type, {});
  }
  static XpcError uninitialized_stream_id() { return XpcError(Kind::UninitializedStreamId, 0, {}); }
  static XpcError unknown_xpc_type(std::uint32_t type) { return XpcError(Kind::UnknownXpcType, type, {}); }
  static XpcError malformed_xpc() { return XpcError(Kind::MalformedXpc, 0, {}); }
  static XpcError invalid_xpc_magic() { return XpcError(Kind::InvalidXpcMagic, 0, {}); }
  static XpcError unexpected_xpc_version() { return XpcError(Kind::UnexpectedXpcVersion, 0, {}); }
  static XpcError invalid_c_string() { return XpcError(Kind::InvalidCString, 0, {}); }
  static XpcError http_stream_reset() { return XpcError(Kind::HttpStreamReset, 0, {}); }
  // The one factory of this class that fills the text; its number stays 0.
  static XpcError http_go_away(std::string message) {
    return XpcError(Kind::HttpGoAway, 0, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  // The frame, setting or XPC type of the kinds that carry one.
  std::uint32_t number() const noexcept { return number_; }
  // Empty unless the kind is HttpGoAway, and even then empty if the caller passed an empty
  // message.
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const XpcError&, const XpcError&) = default;

 private:
  XpcError(Kind kind, std::uint32_t number, std::string text)
      : kind_(kind), number_(number), text_(std::move(text)) {}
  Kind kind_;
  // As wide as the largest of the three sources, the 32-bit XPC type, so that one member can serve
  // all of them.
  std::uint32_t number_;
  std::string text_;
};

// Status codes of the AFC file service; the value is the code itself (24 to 29 are unassigned).
enum class AfcErrorCode : std::uint32_t {
  // A status of 0 lies outside the ranges that afc_error_from_code documents as kept, so test for
  // success on the raw status before converting it.
  Success = 0,
  UnknownError = 1,
  OpHeaderInvalid = 2,
  NoResources = 3,
  ReadError = 4,
  WriteError = 5,
  UnknownPacketType = 6,
  InvalidArg = 7,
  ObjectNotFound = 8,
  ObjectIsDir = 9,
  PermDenied = 10,
  ServiceNotConnected = 11,
  OpTimeout = 12,
  TooMuchData = 13,
  EndOfData = 14,
  OpNotSupported = 15,
  ObjectExists = 16,
  ObjectBusy = 17,
  NoSpaceLeft = 18,
  OpWouldBlock = 19,
  IoError = 20,
  OpInterrupted = 21,
  OpInProgress = 22,
  InternalError = 23,
  // The explicit value is needed: without it this enumerator would continue from InternalError and
  // become 24, and the ones after it would shift as well.
  MuxError = 30,
  NoMem = 31,
  NotEnoughData = 32,
  DirNotEmpty = 33,
  UnknownOpcode = 34,
  InvalidMagic = 35,
  MissingAttribute = 36,
};

// The code with that value for 1 to 23 and 30 to 36; UnknownError for every other code.
AfcErrorCode afc_error_from_code(std::uint64_t code);

// These two need no class because their failures carry no data. They stay separate scoped enums so
// that each can be its own alternative in TethraError::Payload and pick its own display and debug
// overload.
enum class HeartbeatError { SleepyTime, Timeout };
enum class CdTunnelError { PacketTooShort, InvalidMagic, SizeMismatch };

// Both kinds carry a text, so text() has a meaning whatever the kind is; only its source differs.
class InstallationProxyError {
 public:
  enum class Kind { OperationFailed, MalformedPackageArchive };

  static InstallationProxyError operation_failed(std::string message) {
    return InstallationProxyError(Kind::OperationFailed, std::move(message));
  }
  // `zip_message` is the ZIP reader's error text.
  static InstallationProxyError malformed_package_archive(std::string zip_message) {
    return InstallationProxyError(Kind::MalformedPackageArchive, std::move(zip_message));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // The message counts as well as the kind: two OperationFailed errors with different messages are
  // unequal.
  friend bool operator==(const InstallationProxyError&, const InstallationProxyError&) = default;

 private:
  InstallationProxyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Display texts and diagnostic forms of the nested errors.
std::string display(const UsbmuxdError& error);
std::string display(const RemotePairingError& error);
std::string display(const XpcError& error);
// Scoped enums do not convert from integers, so a raw status must first become an AfcErrorCode
// before it can be passed here.
std::string display(AfcErrorCode code);
std::string display(HeartbeatError error);
std::string display(CdTunnelError error);
std::string display(const InstallationProxyError& error);
// The debug overloads match the display overloads type for type; a new nested error type needs one
// of each to fit the set.
std::string debug(const UsbmuxdError& error);
std::string debug(const RemotePairingError& error);
std::string debug(const XpcError& error);
std::string debug(AfcErrorCode code);
std::string debug(HeartbeatError error);
std::string debug(CdTunnelError error);
std::string debug(const InstallationProxyError& error);

// One exception type for the whole library: a kind says what failed and a payload holds the data
// of that failure. Instances come from the static factories, which keep the two in step, so code
// that has checked kind() knows which payload type to ask for. Deriving from std::exception lets
// generic handlers catch it and read what().
class TethraError : public std::exception {
 public:
  // In the order of the variants; the order is the variant's index.
  enum class Kind {
    // Counting starts at 0 here, so Timeout is 4. An enumerator inserted in the middle renumbers
    // everything after it, which matters to any code that uses the index as a number.
    Socket,
    PemParseFailed,
    Tls,
    TlsBuilderFailed,
    Timeout,
    Plist,
    // Utf8 keeps the bad bytes and the converter's message, while Utf8Error has no payload; the
    // two are separate kinds and do not compare equal.
    Utf8,
    Utf8Error,
    Json,
    AddrParseError,
    NotEnoughBytes,
    IntegerOverflow,
    UnexpectedResponse,
    GetProhibited,
    // read_plist throws this kind for a reply whose error text map_lockdown_error does not
    // recognise.
    UnknownErrorType,
    InternalError,
    SessionInactive,
    InvalidHostID,
    NoEstablishedConnection,
    NotFound,
    ServiceNotFound,
    DeviceNotFound,
    DeviceLocked,
    DeveloperModeNotEnabled,
    UnsupportedWatchKey,
    MalformedCommand,
    CanceledByUser,
    BadBuildManifest,
    ImageNotMounted,
    PairingDialogResponsePending,
    UserDeniedPairing,
    PasswordProtected,
    FfiInvalidArg,
    FfiInvalidString,
    FfiBufferTooSmall,
    InvalidArgument,
    // From here to InstallationProxy each kind wraps a nested error type as its payload; the last
    // kind goes back to a plain text.
    Heartbeat,
    CdTunnel,
    Usbmuxd,
    RemotePairing,
    Xpc,
    Afc,
    InstallationProxy,
    ApplicationVerificationFailed,
  };

  // An operating-system I/O error.
  struct Io {
    std::error_code code;
    std::string message;
    // Code and message both count, so the same system error with two different messages gives
    // unequal values.
    friend bool operator==(const Io&, const Io&) = default;
  };
  // Another library's error (TLS, PEM, property list, JSON, address parser), kept as its text.
  struct Foreign {
    // Keeping only the text means that this header needs no header of those libraries, and that
    // the error can outlive the object it came from.
    std::string message;
    friend bool operator==(const Foreign&, const Foreign&) = default;
  };
  // Bytes that are not valid UTF-8, and the converter's message.
  struct InvalidUtf8 {
    // An owned copy of the input, so a handler can still inspect or decode it differently after
    // the source buffer is gone.
    std::vector<std::uint8_t> bytes;
    std::string message;
    friend bool operator==(const InvalidUtf8&, const InvalidUtf8&) = default;
  };
  // The two sizes of NotEnoughBytes (received, expected) and FfiBufferTooSmall (needed, received).
  struct Sizes {
    // What this holds depends on the kind: the size that was received for NotEnoughBytes, but the
    // size that was needed for FfiBufferTooSmall.
    std::uint64_t first;
    std::uint64_t second;
    friend bool operator==(const Sizes&, const Sizes&) = default;
  };
  using Payload = std::variant<std::monostate, Io, Foreign, InvalidUtf8, Sizes, std::string, HeartbeatError,
                               CdTunnelError, UsbmuxdError, RemotePairingError, XpcError, AfcErrorCode,
                               InstallationProxyError>;

  // Socket: `message` defaults to the code's own text.
  static TethraError socket(std::error_code code);
  // For a caller with a more telling text than the code's own; the code is still kept, so handlers
  // can test it without parsing the message.
  static TethraError socket(std::error_code code, std::string message);
  static TethraError pem_parse_failed(std::string_view message) {
    return foreign(Kind::PemParseFailed, message);
  }
  // Only what() is taken over, and foreign copies it into a string, so the caught exception may be
  // destroyed afterwards.
  static TethraError pem_parse_failed(const std::exception& error) {
    return foreign(Kind::PemParseFailed, error.what());
  }
  static TethraError tls(std::string_view message) { return foreign(Kind::Tls, message); }
  static TethraError tls(const std::exception& error) { return foreign(Kind::Tls, error.what()); }
  static TethraError tls_builder_failed(std::string_view message) {
    return foreign(Kind::TlsBuilderFailed, message);
  }
  static TethraError tls_builder_failed(const std::exception& error) {
    return foreign(Kind::TlsBuilderFailed, error.what());
  }
  // The empty braces make a default Payload, which holds std::monostate, its first alternative.
  // The other factories without data do the same, so monostate must stay first in the variant.
  static TethraError timeout() { return TethraError(Kind::Timeout, {}); }
  static TethraError plist(std::string_view message) { return foreign(Kind::Plist, message); }
  static TethraError plist(const std::exception& error) { return foreign(Kind::Plist, error.what()); }
  static TethraError utf8(std::vector<std::uint8_t> bytes, std::string message) {
    return TethraError(Kind::Utf8, InvalidUtf8{std::move(bytes), std::move(message)});
  }
  static TethraError utf8_error() { return TethraError(Kind::Utf8Error, {}); }
  static TethraError json(std::string_view message) { return foreign(Kind::Json, message); }
  static TethraError json(const std::exception& error) { return foreign(Kind::Json, error.what()); }
  static TethraError addr_parse_error(std::string_view message) {
    return foreign(Kind::AddrParseError, message);
  }
  // Received comes first: not_enough_bytes(4, 16) stores first = 4 and second = 16.
  static TethraError not_enough_bytes(std::uint64_t received, std::uint64_t expected) {
    return TethraError(Kind::NotEnoughBytes, Sizes{received, expected});
  }
  static TethraError integer_overflow() { return TethraError(Kind::IntegerOverflow, {}); }
  // The text is stored as a plain std::string, unlike the library errors above, which are stored
  // as Foreign.
  static TethraError unexpected_response(std::string text) {
    return TethraError(Kind::UnexpectedResponse, std::move(text));
  }
  static TethraError get_prohibited() { return TethraError(Kind::GetProhibited, {}); }
  static TethraError unknown_error_type(std::string name) {
    return TethraError(Kind::UnknownErrorType, std::move(name));
  }
  // For a lockdown reply the detail is its DetailedError text, or "No context" when the reply has
  // none.
  static TethraError internal_error(std::string detail) {
    return TethraError(Kind::InternalError, std::move(detail));
  }
  static TethraError session_inactive() { return TethraError(Kind::SessionInactive, {}); }
  static TethraError invalid_host_id() { return TethraError(Kind::InvalidHostID, {}); }
  static TethraError no_established_connection() { return TethraError(Kind::NoEstablishedConnection, {}); }
  static TethraError not_found() { return TethraError(Kind::NotFound, {}); }
  static TethraError service_not_found() { return TethraError(Kind::ServiceNotFound, {}); }
  static TethraError device_not_found() { return TethraError(Kind::DeviceNotFound, {}); }
  static TethraError device_locked() { return TethraError(Kind::DeviceLocked, {}); }
  static TethraError developer_mode_not_enabled() { return TethraError(Kind::DeveloperModeNotEnabled, {}); }
  static TethraError unsupported_watch_key() { return TethraError(Kind::UnsupportedWatchKey, {}); }
  static TethraError malformed_command() { return TethraError(Kind::MalformedCommand, {}); }
  static TethraError canceled_by_user() { return TethraError(Kind::CanceledByUser, {}); }
  static TethraError bad_build_manifest() { return TethraError(Kind::BadBuildManifest, {}); }
  static TethraError image_not_mounted() { return TethraError(Kind::ImageNotMounted, {}); }
  static TethraError pairing_dialog_response_pending() {
    return TethraError(Kind::PairingDialogResponsePending, {});
  }
  static TethraError user_denied_pairing() { return TethraError(Kind::UserDeniedPairing, {}); }
  static TethraError password_protected() { return TethraError(Kind::PasswordProtected, {}); }
  static TethraError ffi_invalid_arg() { return TethraError(Kind::FfiInvalidArg, {}); }
  static TethraError ffi_invalid_string() { return TethraError(Kind::FfiInvalidString, {}); }
  // Needed comes first, the reverse of not_enough_bytes: a call that needs 16 bytes and got 4
  // stores first = 16 and second = 4.
  static TethraError ffi_buffer_too_small(std::uint64_t needed, std::uint64_t received) {
    return TethraError(Kind::FfiBufferTooSmall, Sizes{needed, received});
  }
  static TethraError invalid_argument() { return TethraError(Kind::InvalidArgument, {}); }
  // The argument's type alone selects the variant's alternative, which works because each nested
  // error is a distinct type that occurs once in Payload.
  static TethraError heartbeat(HeartbeatError error) { return TethraError(Kind::Heartbeat, error); }
  static TethraError cd_tunnel(CdTunnelError error) { return TethraError(Kind::CdTunnel, error); }
  static TethraError usbmuxd(UsbmuxdError error) { return TethraError(Kind::Usbmuxd, std::move(error)); }
  static TethraError remote_pairing(RemotePairingError error) {
    return TethraError(Kind::RemotePairing, std::move(error));
  }
  static TethraError xpc(XpcError error) { return TethraError(Kind::Xpc, std::move(error)); }
  static TethraError afc(AfcErrorCode code) { return TethraError(Kind::Afc, code); }
  static TethraError installation_proxy(InstallationProxyError error) {
    return TethraError(Kind::InstallationProxy, std::move(error));
  }
  static TethraError application_verification_failed(std::string description) {
    return TethraError(Kind::ApplicationVerificationFailed, std::move(description));
  }

  Kind kind() const noexcept { return kind_; }
  // The reference points into this object, so it must not be kept after the error is gone.
  const Payload& payload() const noexcept { return payload_; }
  // The payload as T, or nullptr when the variant carries another kind of payload.
  template <class T>
  const T* payload_if() const noexcept {
    // No copy is made, so the pointer lives only as long as this error. T must be one of Payload's
    // alternatives or the call does not compile; asking for std::monostate gives a non-null
    // pointer on a variant without data.
    return std::get_if<T>(&payload_);
  }
  // The text payload (UnexpectedResponse, UnknownErrorType, InternalError, ApplicationVerificationFailed)
  // or the kept message of an I/O or other library's error; empty otherwise.
  const std::string& text() const noexcept;

  // The display text; the same as tethra_error_display.
  const char* what() const noexcept override { return display_.c_str(); }
  // The diagnostic form: the variant name, then its payloads in parentheses.
  std::string debug() const;

  friend bool operator==(const TethraError& a, const TethraError& b) {
    // The payload alone would not do: timeout() and not_found() both hold std::monostate, and two
    // different kinds use Sizes. display_ is left out of the comparison.
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  // Private, so that only the factories choose which payload goes with a kind; a new kind needs a
  // factory that keeps to that pairing.
  TethraError(Kind kind, Payload payload);
  // The wrapper keeps these messages apart from plain text payloads: payload_if<std::string>()
  // gives nullptr for them, payload_if<Foreign>() the message.
  static TethraError foreign(Kind kind, std::string_view message) {
    return TethraError(kind, Foreign{std::string(message)});
  }

  Kind kind_;
  Payload payload_;
  // Stored rather than built on demand, because what() is noexcept and returns a bare pointer that
  // needs an owner. The pointer stays valid while this object lives and is not assigned to.
  std::string display_;
};

// Appends the display text of `error` to `out`.
void tethra_error_display(const TethraError& error, std::string& out);
// Gives the text as a new string, for callers that have no buffer to append to.
std::string tethra_error_display(const TethraError& error);
// The variant's name as the diagnostic form shows it ("Socket", "Afc", ...).
std::string_view kind_name(TethraError::Kind kind);

// How error reports show a TethraError.
inline std::string report_display(const TethraError& error) {
  // The C string is copied into the returned string, so the result may outlive the error.
  return error.what();
}
inline std::string report_debug(const TethraError& error) {
  return error.debug();
}

}  // namespace tethra
