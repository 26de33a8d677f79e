// A connected pair of local sockets: the code under test gets one end as its stream, the test
// plays the peer on the other. Test-only.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tethra/stream.hpp"

namespace tethra::testing {

class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    ours_ = fds[0];
    peer_ = fds[1];
  }
  ~SocketPair() {
    if (ours_ >= 0) ::close(ours_);
    if (peer_ >= 0) ::close(peer_);
  }

  // The end for the code under test; the pair gives up ownership of it.
  std::unique_ptr<SocketStream> take_stream() {
    return std::make_unique<SocketStream>(std::exchange(ours_, -1));
  }

  void peer_write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("peer write failed");
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
  }
  void peer_write(const std::string& text) {
    peer_write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Ends the peer's side for writing: the code under test then reads the end of the stream.
  void peer_close_write() { ::shutdown(peer_, SHUT_WR); }
  // The peer goes away: what the code under test writes from now on fails.
  void peer_hang_up() { ::shutdown(peer_, SHUT_RDWR); }
  // A peer read that waits longer than this fails, so a test whose client stops sending ends.
  void peer_read_timeout(int seconds) {
    const timeval limit{seconds, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Everything the code under test wrote, once it has closed its end.
  std::vector<std::uint8_t> peer_read_all() {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(peer_, buffer, sizeof buffer, 0);
      if (got <= 0) return out;
      out.insert(out.end(), buffer, buffer + got);
    }
  }
  std::vector<std::uint8_t> peer_read_exact(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::size_t have = 0;
    while (have < count) {
      const ssize_t got = ::recv(peer_, out.data() + have, count - have, 0);
      if (got <= 0) throw std::runtime_error("peer read failed");
      have += static_cast<std::size_t>(got);
    }
    return out;
  }

 private:
  int ours_ = -1;
  int peer_ = -1;
};

}  // namespace tethra::testing
