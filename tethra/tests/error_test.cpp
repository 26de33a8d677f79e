/*
 * Pins down the observable contract of TethraError: the order of its kinds, the display text from
 * what() and tethra_error_display, the diagnostic text from debug(), and typed access to payloads.
 * The tests are mostly table driven: a factory builds an error, and the row beside it holds the
 * exact strings expected back. One table has a row per kind in enum order, a second goes deeper
 * into the nested error families, and a third maps numeric AFC status codes to errors. The
 * remaining tests read payloads directly and check that an error keeps both its texts and its type
 * inside a platform report. The tests share no mutable state, so they can run in any order.
 */
#include "tethra/error.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/report/report.hpp"

namespace tethra {
namespace {

using Kind = TethraError::Kind;

// One expected outcome for the full variant table. Rows are brace-initialized by position, so
// changing the field order means changing every row.
struct Case {
  TethraError error;
  // Stated separately from the row's position, so a row in the wrong place and a factory that sets
  // the wrong kind show up as different failures.
  Kind kind;
  // Compared with what() and with both overloads of tethra_error_display, which must therefore
  // agree with each other.
  std::string display;
  // Also used as the trace label, so a failing assertion names its variant and payload.
  std::string debug;
};

// Every variant, in order: its kind, display text and diagnostic form.
std::vector<Case> all_variants() {
  // The numeric value of connection_reset differs between platforms, so the socket row builds its
  // expected debug text from reset.value() instead of a literal. The category name "generic" is
  // fixed because make_error_code(std::errc) uses the generic category.
  const auto reset = std::make_error_code(std::errc::connection_reset);
  // A row's position is part of the test: it must equal the numeric value of its Kind. The payload
  // rows also fix the debug format: strings are quoted with inner quotes escaped, and bytes print
  // in decimal, so {0xff, 0x41} becomes [255, 65]. Numbers keep the factory's argument order even
  // where the display swaps them: not_enough_bytes(3, 8) gives NotEnoughBytes(3, 8) but reads
  // "expected 8, got 3".
  return {
      {TethraError::socket(reset, "reset"), Kind::Socket, "device socket io failed",
       "Socket(Os { code: " + std::to_string(reset.value()) +
           ", category: \"generic\", message: \"reset\" })"},
      {TethraError::pem_parse_failed("bad base64"), Kind::PemParseFailed, "PEM parse failed",
       "PemParseFailed(\"bad base64\")"},
      {TethraError::tls("handshake failure"), Kind::Tls, "TLS error", "Tls(\"handshake failure\")"},
      {TethraError::tls_builder_failed("no key"), Kind::TlsBuilderFailed, "TLS verification build failed",
       "TlsBuilderFailed(\"no key\")"},
      {TethraError::timeout(), Kind::Timeout, "Operation Timeout", "Timeout"},
      {TethraError::plist(std::runtime_error("missing key \"Foo\"")), Kind::Plist, "io on plist",
       "Plist(\"missing key \\\"Foo\\\"\")"},
      {TethraError::utf8({0xff, 0x41}, "invalid utf-8 sequence"), Kind::Utf8, "can't convert bytes to utf8",
       "Utf8([255, 65], \"invalid utf-8 sequence\")"},
      {TethraError::utf8_error(), Kind::Utf8Error, "failed to parse bytes as valid utf8", "Utf8Error"},
      {TethraError::json("unexpected end"), Kind::Json, "JSON serialization failed",
       "Json(\"unexpected end\")"},
      {TethraError::addr_parse_error("bad address"), Kind::AddrParseError, "cannot parse string as IpAddr",
       "AddrParseError(\"bad address\")"},
      {TethraError::not_enough_bytes(3, 8), Kind::NotEnoughBytes, "not enough bytes, expected 8, got 3",
       "NotEnoughBytes(3, 8)"},
      {TethraError::integer_overflow(), Kind::IntegerOverflow, "integer overflow", "IntegerOverflow"},
      {TethraError::unexpected_response("no Result"), Kind::UnexpectedResponse,
       "unexpected response from device: no Result", "UnexpectedResponse(\"no Result\")"},
      {TethraError::get_prohibited(), Kind::GetProhibited, "this request was prohibited", "GetProhibited"},
      {TethraError::unknown_error_type("FooError"), Kind::UnknownErrorType,
       "unknown error `FooError` returned from device", "UnknownErrorType(\"FooError\")"},
      {TethraError::internal_error("detail of the phone"), Kind::InternalError, "internal error: detail of the phone",
       "InternalError(\"detail of the phone\")"},
      {TethraError::session_inactive(), Kind::SessionInactive, "no SSL session is active", "SessionInactive"},
      {TethraError::invalid_host_id(), Kind::InvalidHostID, "device does not have pairing file",
       "InvalidHostID"},
      {TethraError::no_established_connection(), Kind::NoEstablishedConnection, "no established connection",
       "NoEstablishedConnection"},
      {TethraError::not_found(), Kind::NotFound, "not found", "NotFound"},
      {TethraError::service_not_found(), Kind::ServiceNotFound, "service not found", "ServiceNotFound"},
      {TethraError::device_not_found(), Kind::DeviceNotFound, "device not found", "DeviceNotFound"},
      {TethraError::device_locked(), Kind::DeviceLocked, "device locked", "DeviceLocked"},
      {TethraError::developer_mode_not_enabled(), Kind::DeveloperModeNotEnabled,
       "Developer mode is not enabled", "DeveloperModeNotEnabled"},
      {TethraError::unsupported_watch_key(), Kind::UnsupportedWatchKey, "unsupported watch key",
       "UnsupportedWatchKey"},
      {TethraError::malformed_command(), Kind::MalformedCommand, "malformed command", "MalformedCommand"},
      {TethraError::canceled_by_user(), Kind::CanceledByUser, "canceled by user", "CanceledByUser"},
      {TethraError::bad_build_manifest(), Kind::BadBuildManifest, "bad build manifest", "BadBuildManifest"},
      {TethraError::image_not_mounted(), Kind::ImageNotMounted, "image not mounted", "ImageNotMounted"},
      {TethraError::pairing_dialog_response_pending(), Kind::PairingDialogResponsePending,
       "pairing trust dialog pending", "PairingDialogResponsePending"},
      {TethraError::user_denied_pairing(), Kind::UserDeniedPairing, "user denied pairing trust",
       "UserDeniedPairing"},
      {TethraError::password_protected(), Kind::PasswordProtected, "device is locked", "PasswordProtected"},
      {TethraError::ffi_invalid_arg(), Kind::FfiInvalidArg, "invalid arguments were passed", "FfiInvalidArg"},
      {TethraError::ffi_invalid_string(), Kind::FfiInvalidString, "invalid string was passed",
       "FfiInvalidString"},
      {TethraError::ffi_buffer_too_small(16, 4), Kind::FfiBufferTooSmall,
       "buffer passed is too small - needs 16, got 4", "FfiBufferTooSmall(16, 4)"},
      {TethraError::invalid_argument(), Kind::InvalidArgument, "invalid argument passed", "InvalidArgument"},
      {TethraError::heartbeat(HeartbeatError::Timeout), Kind::Heartbeat, "heartbeat timeout",
       "Heartbeat(Timeout)"},
      {TethraError::cd_tunnel(CdTunnelError::SizeMismatch), Kind::CdTunnel,
       "proclaimed packet size does not match actual size", "CdTunnel(SizeMismatch)"},
      {TethraError::usbmuxd(UsbmuxdError::connection_refused()), Kind::Usbmuxd, "device refused connection",
       "Usbmuxd(ConnectionRefused)"},
      {TethraError::remote_pairing(RemotePairingError::unknown_tlv(42)), Kind::RemotePairing,
       "Unknown TLV: 42", "RemotePairing(UnknownTlv(42))"},
      {TethraError::xpc(XpcError::http_go_away("bye")), Kind::Xpc, "go away packet received: bye",
       "Xpc(HttpGoAway(\"bye\"))"},
      {TethraError::afc(afc_error_from_code(8)), Kind::Afc, "afc error: Object not found",
       "Afc(ObjectNotFound)"},
      {TethraError::installation_proxy(InstallationProxyError::operation_failed("APIInternalError")),
       Kind::InstallationProxy, "installation proxy operation failed: APIInternalError",
       "InstallationProxy(OperationFailed(\"APIInternalError\"))"},
      {TethraError::application_verification_failed("too many apps"), Kind::ApplicationVerificationFailed,
       "Application verification failed: too many apps", "ApplicationVerificationFailed(\"too many apps\")"},
  };
}

// Ties the enum's numeric values, the factories and the texts together. A kind inserted in the
// middle shifts every later value, so its row must go in at the same position and the count must
// be raised.
TEST(TethraError, EveryVariantInOrderWithItsTexts) {
  const std::vector<Case> cases = all_variants();
  // Guards against a dropped or added row. The count is of this table and not of the enum, so a
  // kind appended to the enum needs a row here to be covered.
  ASSERT_EQ(cases.size(), 44u);
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.debug);
    // Kind values start at 0 and have no gaps across the table; Timeout, for example, is the fifth
    // row and must have the value 4.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), index);
    EXPECT_EQ(c.error.kind(), c.kind);
    // display is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_EQ(tethra_error_display(c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The sink starts non-empty to prove that the two-argument overload appends: "> " must survive
    // in front of the text. An overload that assigned to the sink would fail here.
    std::string sink = "> ";
    tethra_error_display(c.error, sink);
    EXPECT_EQ(sink, "> " + c.display);
  }
}

// Checks that a wrapped error displays only its inner message, while debug() names both layers, as
// in "bad command" against Usbmuxd(BadCommand).
TEST(TethraError, NestedErrorsDisplayWithoutPrefix) {
  struct Nested {
    TethraError error;
    std::string display;
    std::string debug;
  };
  // Some inner errors leave their detail out of the display and keep it only in debug(): the
  // base64 row shows "Base64 decode error", and "bad symbol" appears just in the diagnostic form.
  // The large numbers check for unsigned printing; 4000000000 is above 2147483647 and would come
  // out negative as a signed 32-bit value.
  const Nested cases[] = {
      {TethraError::usbmuxd(UsbmuxdError::bad_command()), "bad command", "Usbmuxd(BadCommand)"},
      {TethraError::usbmuxd(UsbmuxdError::bad_device()), "bad device", "Usbmuxd(BadDevice)"},
      {TethraError::usbmuxd(UsbmuxdError::bad_version()), "usb bad version", "Usbmuxd(BadVersion)"},
      {TethraError::usbmuxd(UsbmuxdError::missing_field("DeviceID")),
       "request missing required field: DeviceID", "Usbmuxd(MissingField(\"DeviceID\"))"},
      {TethraError::usbmuxd(UsbmuxdError::unexpected_field_type("Number")),
       "request field had an unexpected type: Number", "Usbmuxd(UnexpectedFieldType(\"Number\"))"},
      {TethraError::usbmuxd(UsbmuxdError::unknown_message_type("Paired")),
       "unknown or unsupported MessageType: Paired", "Usbmuxd(UnknownMessageType(\"Paired\"))"},
      {TethraError::remote_pairing(RemotePairingError::malformed_tlv()), "Malformed TLV",
       "RemotePairing(MalformedTlv)"},
      {TethraError::remote_pairing(RemotePairingError::pairing_rejected("busy")), "Pairing rejected: busy",
       "RemotePairing(PairingRejected(\"busy\"))"},
      {TethraError::remote_pairing(RemotePairingError::base64_decode_error("bad symbol")),
       "Base64 decode error", "RemotePairing(Base64DecodeError(\"bad symbol\"))"},
      {TethraError::remote_pairing(RemotePairingError::pair_verify_failed()), "Pair verify failed",
       "RemotePairing(PairVerifyFailed)"},
      {TethraError::remote_pairing(RemotePairingError::srp_auth_failed()), "SRP auth failed",
       "RemotePairing(SrpAuthFailed)"},
      {TethraError::remote_pairing(RemotePairingError::chacha_encryption("tag mismatch")),
       "Chacha encryption error", "RemotePairing(ChachaEncryption(\"tag mismatch\"))"},
      {TethraError::xpc(XpcError::unknown_frame(9)), "unknown http frame type: 9", "Xpc(UnknownFrame(9))"},
      {TethraError::xpc(XpcError::unknown_http_setting(65535)), "unknown http setting type: 65535",
       "Xpc(UnknownHttpSetting(65535))"},
      {TethraError::xpc(XpcError::uninitialized_stream_id()), "uninitialized stream ID",
       "Xpc(UninitializedStreamId)"},
      {TethraError::xpc(XpcError::unknown_xpc_type(4000000000u)), "unknown XPC type: 4000000000",
       "Xpc(UnknownXpcType(4000000000))"},
      {TethraError::xpc(XpcError::malformed_xpc()), "malformed XPC message", "Xpc(MalformedXpc)"},
      {TethraError::xpc(XpcError::invalid_xpc_magic()), "invalid XPC magic", "Xpc(InvalidXpcMagic)"},
      {TethraError::xpc(XpcError::unexpected_xpc_version()), "unexpected XPC version",
       "Xpc(UnexpectedXpcVersion)"},
      {TethraError::xpc(XpcError::invalid_c_string()), "invalid C string", "Xpc(InvalidCString)"},
      {TethraError::xpc(XpcError::http_stream_reset()), "stream reset", "Xpc(HttpStreamReset)"},
      {TethraError::heartbeat(HeartbeatError::SleepyTime), "device went to sleep", "Heartbeat(SleepyTime)"},
      {TethraError::cd_tunnel(CdTunnelError::PacketTooShort), "CDTunnel packet too short",
       "CdTunnel(PacketTooShort)"},
      {TethraError::cd_tunnel(CdTunnelError::InvalidMagic), "CDTunnel packet invalid magic",
       "CdTunnel(InvalidMagic)"},
      {TethraError::installation_proxy(
           InstallationProxyError::malformed_package_archive("Not a zip archive")),
       "malformed package archive: Not a zip archive",
       "InstallationProxy(MalformedPackageArchive(\"Not a zip archive\"))"},
  };
  for (const Nested& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Checks the mapping from raw status numbers to AFC errors, including the numbers that have no
// error of their own.
TEST(AfcErrorCode, FromStatusCode) {
  struct Row {
    // Kept at 64 bits so that a row can hold a code that does not fit in 32.
    std::uint64_t code;
    std::string display;
  };
  // The rows sit on the edges of the known codes: 23 and 30 are known while 24 and 29, just inside
  // the gap, fall back to "Unknown error", as does 37, one past 36. The last row has 8 in its low
  // 32 bits; truncating it would wrongly give "Object not found", so the whole value must be
  // examined.
  const Row rows[] = {
      {1, "afc error: Unknown error"},
      {2, "afc error: Operation header invalid"},
      {7, "afc error: Invalid argument"},
      {10, "afc error: Permission denied"},
      {18, "afc error: No space left"},
      {23, "afc error: Internal error"},
      {24, "afc error: Unknown error"},
      {29, "afc error: Unknown error"},
      {30, "afc error: Multiplexer error"},
      {35, "afc error: Invalid AFC magic"},
      {36, "afc error: Missing file attribute"},
      {37, "afc error: Unknown error"},
      {0x1'0000'0008ULL, "afc error: Unknown error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(TethraError::afc(afc_error_from_code(row.code)).what(), row.display);
  }
  // Known codes must survive the round trip, meaning each enumerator's numeric value is the status
  // code itself: 30 converts to an error whose value is 30 again.
  for (std::uint64_t code : {1, 8, 23, 30, 36}) {
    EXPECT_EQ(static_cast<std::uint64_t>(afc_error_from_code(code)), code);
  }
}

// Covers reading an error back through payload_if, text() and equality, without parsing its
// display string.
TEST(TethraError, PayloadsStayReadable) {
  const auto refused = std::make_error_code(std::errc::connection_refused);
  const TethraError socket = TethraError::socket(refused);
  // payload_if yields a pointer that is null when the payload has another type, so this has to
  // stop the test before the next line dereferences it.
  ASSERT_NE(socket.payload_if<TethraError::Io>(), nullptr);
  EXPECT_EQ(socket.payload_if<TethraError::Io>()->code, refused);
  // With no detail argument, the text falls back to the error code's own message.
  EXPECT_EQ(socket.text(), refused.message());

  const TethraError internal = TethraError::internal_error("carried and shown");
  EXPECT_EQ(internal.text(), "carried and shown");
  EXPECT_STREQ(internal.what(), "internal error: carried and shown");
  // An empty detail drops the colon as well, leaving no dangling "internal error: ".
  EXPECT_STREQ(TethraError::internal_error("").what(), "internal error");

  const TethraError sizes = TethraError::not_enough_bytes(3, 8);
  ASSERT_NE(sizes.payload_if<TethraError::Sizes>(), nullptr);
  // first is the factory's first argument, here the 3 bytes available and not the 8 expected.
  EXPECT_EQ(sizes.payload_if<TethraError::Sizes>()->first, 3u);
  // Asking for a payload type the error does not hold gives null instead of failing.
  EXPECT_EQ(sizes.payload_if<TethraError::Io>(), nullptr);
  // A variant without a payload has empty text, even though its display string is not empty.
  EXPECT_EQ(TethraError::timeout().text(), "");

  // Equality looks past the outer kind at the wrapped code: code 10 equals PermDenied, while two
  // AFC errors with different codes are unequal.
  EXPECT_EQ(TethraError::afc(AfcErrorCode::PermDenied), TethraError::afc(afc_error_from_code(10)));
  EXPECT_FALSE(TethraError::afc(AfcErrorCode::PermDenied) == TethraError::afc(AfcErrorCode::ReadError));
}

// Wrapping an error in a report must lose neither its texts nor its type.
TEST(TethraError, ReportShowsDisplayAndDebugForms) {
  // The report is a named local so that it outlives the context reference taken from it below.
  const platform::report::Report report(TethraError::usbmuxd(UsbmuxdError::missing_field("DeviceID")));
  const auto& context = *report.root().context;
  EXPECT_EQ(context.text(), "request missing required field: DeviceID");
  EXPECT_EQ(context.debug(), "Usbmuxd(MissingField(\"DeviceID\"))");
  // The lookup by type must succeed before kind() is read through the returned pointer.
  ASSERT_NE(report.find<TethraError>(), nullptr);
  EXPECT_EQ(report.find<TethraError>()->kind(), Kind::Usbmuxd);
}

}  // namespace
}  // namespace tethra
