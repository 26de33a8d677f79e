// Where usbmuxd listens: a TCP socket address, or (on Linux) a Unix socket path.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "tethra/stream.hpp"

namespace tethra::usbmuxd {

struct TcpSocket {
  std::string ip;  // numeric IPv4 or IPv6 text, without brackets
  std::uint16_t port = 0;
  friend bool operator==(const TcpSocket&, const TcpSocket&) = default;
};

struct UnixSocket {
  std::string path;
  friend bool operator==(const UnixSocket&, const UnixSocket&) = default;
};

using UsbmuxdAddr = std::variant<TcpSocket, UnixSocket>;

// A value of USBMUXD_SOCKET_ADDRESS that is no socket address.
class AddressParseError : public std::runtime_error {
 public:
  AddressParseError() : std::runtime_error(kText) {}
  static constexpr const char* kText = "invalid socket address syntax";
};

inline constexpr std::string_view kAddressVariable = "USBMUXD_SOCKET_ADDRESS";
inline constexpr std::string_view kDefaultUnixPath = "/var/run/usbmuxd";
inline constexpr std::string_view kUnixPrefix = "UNIX:";

// "TcpSocket(127.0.0.1:27015)", "TcpSocket([::1]:27015)" or "UnixSocket(/var/run/usbmuxd)".
std::string debug_form(const UsbmuxdAddr& address);

// "a.b.c.d:port", "[v6]:port" or "UNIX:" + path; host names are not resolved.
// Throws AddressParseError.
UsbmuxdAddr parse_address(std::string_view text);

// From USBMUXD_SOCKET_ADDRESS when set, else the Unix socket at /var/run/usbmuxd.
// Throws AddressParseError when the variable holds no address.
UsbmuxdAddr usbmuxd_socket_address();

// A connected stream to the address; throws TethraError (Socket).
std::unique_ptr<SocketStream> open_stream(const UsbmuxdAddr& address);

}  // namespace tethra::usbmuxd
