// Uploads a 200 MiB tree of mixed file sizes to the simulated phone over loopback and reports
// its throughput as a ratio to a plain loopback socket copy of the same bytes, measured in the
// same run, and the peak memory the upload added. Not part of ctest; see the README of this folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tethra/provider.hpp"
#include "tethra/services/afc_upload.hpp"
#include "tethra/services/lockdown.hpp"
#include "tethra/tests/support/phone_sim.hpp"
#include "tethra/usbmuxd/address.hpp"
#include "vfs/vfs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes the tree in 1 MiB pieces, so making it does not raise the peak that is measured later.
std::uint64_t make_tree(const fs::path& root, std::uint64_t target, std::uint64_t& largest) {
  const std::uint64_t sizes[] = {0, 700, 4096, 65536, 300000, kMiB, kMiB + 1, 3 * kMiB, 8 * kMiB, 16 * kMiB};
  std::mt19937_64 random(42);
  std::vector<char> piece(kMiB);
  std::uint64_t total = 0;
  for (std::size_t index = 0; total < target; ++index) {
    const fs::path folder = root / ("Dir" + std::to_string(index % 7)) / ("Sub" + std::to_string(index % 3));
    fs::create_directories(folder);
    const std::uint64_t size = std::min(sizes[index % std::size(sizes)], target - total);
    std::ofstream out(folder / ("file" + std::to_string(index)), std::ios::binary);
    for (std::uint64_t written = 0; written < size;) {
      for (auto& byte : piece) byte = static_cast<char>(random());
      const std::uint64_t count = std::min<std::uint64_t>(piece.size(), size - written);
      out.write(piece.data(), static_cast<std::streamsize>(count));
      written += count;
    }
    total += size;
    largest = std::max(largest, size);
  }
  return total;
}

// Sends every file of the tree through a loopback TCP socket to a reader that discards it.
double loopback_copy_seconds(const fs::path& root) {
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
    std::vector<char> buffer(kMiB);
    while (::recv(peer, buffer.data(), buffer.size(), 0) > 0) {
    }
    ::close(peer);
  });
  const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const auto start = Clock::now();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto bytes = vfs::vfs_read(entry.path());
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t count = ::send(sender, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
  }
  ::shutdown(sender, SHUT_WR);
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(sender);
  ::close(listener);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t target = (argc > 1 ? std::stoull(argv[1]) : 200) * kMiB;
  const bool service_tls = !(argc > 2 && std::string(argv[2]) == "plain");
  tethra::testing::PhoneSim sim(
      nlohmann::json{{"phones", {{{"udid", "BENCH"}, {"device_id", 1}, {"service_ssl", service_tls}}}}});
  const fs::path tree = sim.scratch() / "Bench.app";
  std::uint64_t largest = 0;
  const std::uint64_t total = make_tree(tree, target, largest);

  const tethra::UsbmuxdProvider phone(tethra::usbmuxd::usbmuxd_socket_address(), 1, "BENCH", 1, "Palomire");
  tethra::services::afc::AfcClient client{tethra::services::connect_service(phone, "com.apple.afc"), 0};
  const long rss_before = peak_rss_kib();
  std::uint64_t uploaded = 0;
  const auto start = Clock::now();
  tethra::services::afc::afc_upload(
      client, tree, "PublicStaging/Bench.app", [](double) {}, uploaded, static_cast<double>(total));
  const double upload = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_after = peak_rss_kib();
  // After the upload, so that its peak memory is not hidden by the baseline's.
  const double baseline = loopback_copy_seconds(tree);

  const double mib = static_cast<double>(total) / kMiB;
  std::printf("tree: %.1f MiB, largest file %.1f MiB, service TLS %s\n", mib,
              static_cast<double>(largest) / kMiB, service_tls ? "on" : "off");
  std::printf("loopback copy: %.3f s (%.1f MiB/s)\n", baseline, mib / baseline);
  std::printf("AFC upload:    %.3f s (%.1f MiB/s)\n", upload, mib / upload);
  std::printf("throughput ratio (upload / loopback copy): %.3f\n", baseline / upload);
  std::printf("peak RSS: %.1f MiB before the upload, %.1f MiB after (grew %.1f MiB)\n", rss_before / 1024.0,
              rss_after / 1024.0, (rss_after - rss_before) / 1024.0);
  return uploaded == total ? 0 : 1;
}
