#include "tethra/stream.hpp"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "tethra/error.hpp"

namespace tethra {

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SocketStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_socket_error(std::error_code(errno, std::system_category()));
  }
}

std::size_t SocketStream::write_some(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  for (;;) {
    // MSG_NOSIGNAL: a phone that hangs up must give an error, not kill the process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) return static_cast<std::size_t>(sent);
    if (sent == 0)
      throw TethraError::socket(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
    if (errno != EINTR) throw_socket_error(std::error_code(errno, std::system_category()));
  }
}

void SocketStream::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void read_exact(Stream& stream, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    const std::size_t got = stream.read_some(buffer);
    if (got == 0) throw_unexpected_eof();
    buffer = buffer.subspan(got);
  }
}

void write_all(Stream& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) bytes = bytes.subspan(stream.write_some(bytes));
}

void throw_socket_error(std::error_code code) {
  throw TethraError::socket(code);
}

void throw_unexpected_eof() {
  throw TethraError::socket(std::make_error_code(std::errc::connection_aborted), "unexpected end of file");
}

}  // namespace tethra
