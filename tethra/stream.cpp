/*
 * Moves bytes over a blocking socket and turns failures into TethraError. read_some and write_some
 * may handle fewer bytes than asked, and read_exact and write_all loop over them to finish the job
 * for any Stream. write_pieces sends separate buffers as one run of bytes: the base class writes
 * them one after another, while SocketStream hands several to the kernel in one call. Calls
 * interrupted by a signal are repeated and not reported.
 */
#include "tethra/stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>

#include "tethra/error.hpp"

namespace tethra {

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SocketStream::read_some(std::span<std::uint8_t> buffer) {
  // A recv of zero bytes would return 0, which callers such as read_exact take for the end of the
  // stream.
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

void Stream::write_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
  for (const auto piece : pieces) write_all(*this, piece);
}

void SocketStream::write_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
  // A few pieces per call is all callers use (a header, its fixed data, a payload).
  constexpr std::size_t kMaxVectors = 8;
  // Sends up to eight pieces per round and then drops what went out, so twenty pieces need at
  // least three rounds.
  while (!pieces.empty()) {
    std::array<iovec, kMaxVectors> vectors{};
    msghdr message{};
    std::size_t count = 0;
    for (; count < std::min(pieces.size(), kMaxVectors); ++count)
      vectors[count] = {const_cast<std::uint8_t*>(pieces[count].data()), pieces[count].size()};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw_socket_error(std::error_code(errno, std::system_category()));
    }
    // Noted now, because the loop below counts `sent` down to zero even when bytes did go out.
    bool progressed = sent > 0;
    // Skip what went out; a piece sent in part is finished on its own before the next ones.
    while (!pieces.empty() && static_cast<std::size_t>(sent) >= pieces.front().size()) {
      // With pieces of 24, 16 and 100 bytes and 50 sent, the first two are dropped and 10 remains,
      // so the last 90 bytes of the third go through write_all. Empty pieces are dropped here too,
      // even when nothing was sent.
      sent -= static_cast<ssize_t>(pieces.front().size());
      pieces = pieces.subspan(1);
    }
    if (!pieces.empty() && sent > 0) {
      write_all(*this, pieces.front().subspan(static_cast<std::size_t>(sent)));
      pieces = pieces.subspan(1);
    } else if (!progressed && !pieces.empty() && !pieces.front().empty()) {
      throw TethraError::socket(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
    }
  }
}

void SocketStream::shutdown() noexcept {
  // The descriptor stays open until destruction, so its number cannot be reused while another
  // thread is still blocked on it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void read_exact(Stream& stream, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    const std::size_t got = stream.read_some(buffer);
    // The loop runs only while bytes are still missing, so an end met here is always too early.
    if (got == 0) throw_unexpected_eof();
    buffer = buffer.subspan(got);
  }
}

// Ends because write_some returns at least 1 or throws; an implementation that returned 0 would
// make this loop forever.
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
