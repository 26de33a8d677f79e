// Starts the test download host (tests/sim/download/nginx_server.py: nginx over TLS with HTTP/2)
// for a suite. Test-only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/tests/sim/sim_process.hpp"

namespace palomire::testing {

class DownloadServer {
 public:
  // Serves the files of `root` (see the helper for its paths).
  explicit DownloadServer(const std::filesystem::path& root) {
    char pattern[] = "/tmp/download-sim-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    work_ = pattern;
    const auto script = corvane::sim::source_dir() / "tests/sim/download/nginx_server.py";
    process_ = std::make_unique<corvane::sim::Process>(std::vector<std::string>{
        corvane::sim::python(), script.string(), "--root", root.string(), "--work", work_.string()});
  }
  ~DownloadServer() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(process_->port()) + path;
  }
  // The test CA that issued the server's certificate (PEM), for PALOMIRE_EXTRA_ROOT_CA.
  std::filesystem::path ca_file() const { return work_ / "certs" / "ca.pem"; }

  // One "<protocol> <uri> <status>" line per request answered so far.
  std::vector<std::string> access_log() const {
    std::vector<std::string> lines;
    std::ifstream in(work_ / "access.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path work_;
  std::unique_ptr<corvane::sim::Process> process_;
};

}  // namespace palomire::testing
