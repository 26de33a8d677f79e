// The benchmarks' floor for moving a tree's bytes: every file read whole through the file-system
// layer and sent through a loopback TCP socket to a thread that discards it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "vfs/vfs.hpp"

namespace bench {

// The file in one buffer sized from its length, so the floor copies its bytes once.
inline std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
  const auto file = vfs::vfs_open(path, vfs::OpenOptions{.read = true});
  std::vector<std::uint8_t> bytes;
  bytes.reserve(vfs::vfs_metadata_len(*file->metadata()) + 64 * 1024);
  file->read_to_end(bytes);
  return bytes;
}

// Seconds taken to send every file of `files` through the socket.
inline double loopback_copy_seconds(const std::vector<std::filesystem::path>& files) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread reader([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(std::size_t{1} << 20);
    while (::recv(peer, buffer.data(), buffer.size(), 0) > 0) {
    }
    ::close(peer);
  });
  const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const auto start = std::chrono::steady_clock::now();
  for (const std::filesystem::path& file : files) {
    const auto bytes = read_whole(file);
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t count = ::send(sender, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
  }
  ::shutdown(sender, SHUT_WR);
  reader.join();
  const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
  ::close(sender);
  ::close(listener);
  return taken.count();
}

}  // namespace bench
