/*
 * Turns the text of an environment variable into a TCP or Unix socket address and opens a
 * connected stream to it. usbmuxd_socket_address chooses between that text and the default path,
 * parse_address splits and checks the text, and open_stream passes the result to connect_tcp or
 * connect_unix. Hosts must be numeric, so connecting involves no name lookup. Bad syntax leaves as
 * AddressParseError, while failed socket calls go through throw_socket_error.
 */
#include "tethra/usbmuxd/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace tethra::usbmuxd {
namespace {

// from_chars skips no spaces and takes no sign here, and the end check refuses trailing text:
// "65535" passes, while "65536", "+80" and "80x" throw.
std::uint16_t parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > 65535)
    throw AddressParseError();
  return static_cast<std::uint16_t>(value);
}

bool is_ip(int family, const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(family, text.c_str(), buffer) == 1;
}

// Closes the descriptor unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Call this directly after the failed call, before anything else can change errno. A guard's close
// runs during unwinding, when the code has already been read.
[[noreturn]] void throw_errno() {
  throw_socket_error(std::error_code(errno, std::system_category()));
}

int connect_tcp(const TcpSocket& tcp) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      ::inet_pton(AF_INET, tcp.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(tcp.port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, tcp.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(tcp.port);
    length = sizeof(sockaddr_in6);
  } else {
    throw_socket_error(std::make_error_code(std::errc::invalid_argument));
  }
  FdGuard guard{::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (guard.fd < 0) throw_errno();
  while (::connect(guard.fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINTR) throw_errno();
  }
  // Without this, Nagle's algorithm may hold back small requests. The result is ignored, so a
  // refusal here does not cost the connection.
  const int one = 1;
  ::setsockopt(guard.fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  // Leaving -1 in the guard stops its destructor from closing the descriptor handed to the caller.
  return std::exchange(guard.fd, -1);
}

int connect_unix(const UnixSocket& unix_socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path must remain for the terminating zero, which the zeroed struct supplies.
  // Linux has 108 bytes there, so 107 is the longest path.
  if (unix_socket.path.size() >= sizeof(address.sun_path))
    throw_socket_error(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(address.sun_path, unix_socket.path.data(), unix_socket.path.size());
  FdGuard guard{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (guard.fd < 0) throw_errno();
  while (::connect(guard.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) throw_errno();
  }
  return std::exchange(guard.fd, -1);
}

}  // namespace

std::string debug_form(const UsbmuxdAddr& address) {
  if (const auto* tcp = std::get_if<TcpSocket>(&address)) {
    if (tcp->ip.find(':') != std::string::npos) return fmt::format("TcpSocket([{}]:{})", tcp->ip, tcp->port);
    return fmt::format("TcpSocket({}:{})", tcp->ip, tcp->port);
  }
  return fmt::format("UnixSocket({})", std::get<UnixSocket>(address).path);
}

UsbmuxdAddr parse_address(std::string_view text) {
  if (text.starts_with(kUnixPrefix)) {
    const std::string_view path = text.substr(kUnixPrefix.size());
    if (path.empty()) throw AddressParseError();
    return UnixSocket{std::string(path)};
  }
  // The last colon separates the port, so "[::1]:27015" splits into "[::1]" and "27015". IPv6 text
  // without brackets ends in the IPv4 check below and is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) throw AddressParseError();
  std::string_view host = text.substr(0, colon);
  const std::uint16_t port = parse_port(text.substr(colon + 1));
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) throw AddressParseError();
    const std::string ip(host.substr(1, host.size() - 2));
    if (!is_ip(AF_INET6, ip)) throw AddressParseError();
    return TcpSocket{ip, port};
  }
  const std::string ip(host);
  if (!is_ip(AF_INET, ip)) throw AddressParseError();
  return TcpSocket{ip, port};
}

UsbmuxdAddr usbmuxd_socket_address() {
  const std::string name(kAddressVariable);
  const char* value = std::getenv(name.c_str());
  // Text that is not UTF-8 counts as unset and gives the default path. An empty value does not: it
  // reaches parse_address, which throws.
  if (value == nullptr || !platform::text::valid_utf8(value))
    return UnixSocket{std::string(kDefaultUnixPath)};
  return parse_address(value);
}

std::unique_ptr<SocketStream> open_stream(const UsbmuxdAddr& address) {
  const int fd = std::holds_alternative<TcpSocket>(address) ? connect_tcp(std::get<TcpSocket>(address))
                                                            : connect_unix(std::get<UnixSocket>(address));
  return std::make_unique<SocketStream>(fd);
}

}  // namespace tethra::usbmuxd
