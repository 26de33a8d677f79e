// Uploads a tree of mixed file sizes (200 MiB by default) to the simulated phone over loopback and
// reports its time as a ratio to floors measured in the same run on the same bytes: the same files
// streamed with no protocol around them, over the same TLS, to a Python receiver that writes them
// the way the simulated phone does (the floor the upload is held to), and a plain loopback socket
// copy between two threads of this process (for reference). Each is run several times, interleaved,
// and the best time of each counts. Also prints how much the peak memory grew during the first
// upload. Not part of ctest; see the README of this folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "bench/support/loopback_copy.hpp"
#include "corvane/tests/sim/sim_process.hpp"
#include "tethra/bytes.hpp"
#include "tethra/provider.hpp"
#include "tethra/services/afc_upload.hpp"
#include "tethra/services/lockdown.hpp"
#include "tethra/sni.hpp"
#include "tethra/tests/support/phone_sim.hpp"
#include "tethra/usbmuxd/address.hpp"
#include "vfs/vfs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kUdid = "BENCH";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

std::vector<fs::path> files_of(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to the receiver");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The receiving script, started for one connection.
corvane::sim::Process start_sink(const fs::path& out_dir, const std::vector<std::string>& tls_files) {
  std::vector<std::string> args = {corvane::sim::python(),
                                   (corvane::sim::source_dir() / "bench/tethra/tls_sink.py").string(),
                                   out_dir.string()};
  args.insert(args.end(), tls_files.begin(), tls_files.end());
  return corvane::sim::Process(args);
}

// Streams every file, each read whole as the upload reads it, to the receiving script and waits
// until the script has written them all. With `pairing`, over TLS with the device library's client
// configuration but OpenSSL's own socket writes, so that the floor does not move with the stream
// code under test.
double receiver_copy_seconds(const std::vector<fs::path>& files, const fs::path& out_dir,
                             const std::vector<std::string>& tls_files, const tethra::PairingFile* pairing) {
  const corvane::sim::Process sink = start_sink(out_dir, tls_files);
  const int fd = connect_loopback(sink.port());
  std::shared_ptr<const tethra::DeviceTlsConfig> config;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (pairing != nullptr) {
    config = tethra::device_tls_config(*pairing);
    ssl.reset(SSL_new(config->context.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) throw std::runtime_error("TLS handshake with the receiver failed");
  }
  const auto send_all = [&](std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      if (ssl) {
        if (SSL_write_ex(ssl.get(), bytes.data(), bytes.size(), &sent) != 1)
          throw std::runtime_error("TLS write");
      } else {
        const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count <= 0) throw std::runtime_error("write");
        sent = static_cast<std::size_t>(count);
      }
      bytes = bytes.subspan(sent);
    }
  };
  const auto start = Clock::now();
  for (const fs::path& file : files) {
    const auto bytes = bench::read_whole(file);
    std::vector<std::uint8_t> size;
    tethra::put_le64(size, bytes.size());
    send_all(size);
    send_all(bytes);
  }
  std::vector<std::uint8_t> end;
  tethra::put_le64(end, ~std::uint64_t{0});
  send_all(end);
  char done = 0;
  const bool answered = ssl ? SSL_read(ssl.get(), &done, 1) == 1 : ::recv(fd, &done, 1, 0) == 1;
  const double seconds = seconds_since(start);
  ssl.reset();
  ::close(fd);
  if (!answered) throw std::runtime_error("the receiver did not confirm");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a receiver that dies must end the run with an error, not silently
  const std::uint64_t target = (argc > 1 ? std::stoull(argv[1]) : 200) * kMiB;
  const bool service_tls = !(argc > 2 && std::string(argv[2]) == "plain");
  const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 5;
  tethra::testing::PhoneSim sim(
      nlohmann::json{{"phones", {{{"udid", kUdid}, {"device_id", 1}, {"service_ssl", service_tls}}}}});
  const fs::path tree = sim.scratch() / "Bench.app";
  std::uint64_t largest = 0;
  const std::uint64_t total = make_tree(tree, target, largest);
  const std::vector<fs::path> files = files_of(tree);

  const tethra::UsbmuxdProvider phone(tethra::usbmuxd::usbmuxd_socket_address(), 1, kUdid, 1, "Palomire");
  const tethra::PairingFile pairing = phone.get_pairing_file();
  const fs::path phone_files = sim.state_dir() / kUdid;
  std::vector<std::string> tls_files;
  if (service_tls) tls_files = {(phone_files / "server.pem").string(), (phone_files / "root.pem").string()};
  const fs::path staged = sim.afc_root(kUdid) / "PublicStaging" / "Bench.app";
  const fs::path received = sim.scratch() / "received";

  double upload = 1e9, floor = 1e9, plain = 1e9;
  long rss_before = 0, rss_after = 0;
  std::printf("round  upload s  receiver copy s  plain copy s\n");
  for (int round = 0; round < rounds; ++round) {
    // Each copy starts from an empty folder, as an install's staging folder is.
    fs::remove_all(staged);
    fs::remove_all(received);
    fs::create_directories(received);
    tethra::services::afc::AfcClient client{tethra::services::connect_service(phone, "com.apple.afc"), 0};
    if (round == 0) rss_before = peak_rss_kib();
    std::uint64_t uploaded = 0;
    const auto start = Clock::now();
    tethra::services::afc::afc_upload(
        client, tree, "PublicStaging/Bench.app", [](double) {}, uploaded, static_cast<double>(total));
    const double this_upload = seconds_since(start);
    if (round == 0) rss_after = peak_rss_kib();
    if (uploaded != total) return 1;
    const double this_floor =
        receiver_copy_seconds(files, received, tls_files, service_tls ? &pairing : nullptr);
    const double this_plain = bench::loopback_copy_seconds(files);
    std::printf("%5d  %8.3f  %15.3f  %12.3f\n", round + 1, this_upload, this_floor, this_plain);
    upload = std::min(upload, this_upload);
    floor = std::min(floor, this_floor);
    plain = std::min(plain, this_plain);
  }

  const double mib = static_cast<double>(total) / kMiB;
  std::printf("tree: %.1f MiB in %zu files, largest file %.1f MiB, service TLS %s, best of %d\n", mib,
              files.size(), static_cast<double>(largest) / kMiB, service_tls ? "on" : "off", rounds);
  std::printf("AFC upload:    %.3f s (%.1f MiB/s)\n", upload, mib / upload);
  std::printf("receiver copy: %.3f s (%.1f MiB/s)  same bytes, same TLS and Python receiver, no protocol\n",
              floor, mib / floor);
  std::printf("plain copy:    %.3f s (%.1f MiB/s)  same bytes, loopback TCP between two threads\n", plain,
              mib / plain);
  std::printf("ratio to the receiver copy (floor / upload): %.3f\n", floor / upload);
  std::printf("ratio to the plain copy:                     %.3f\n", plain / upload);
  std::printf("peak RSS: %.1f MiB before the upload, %.1f MiB after (grew %.1f MiB, largest file %.1f MiB)\n",
              rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0,
              static_cast<double>(largest) / kMiB);
  return 0;
}
