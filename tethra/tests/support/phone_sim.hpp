// Starts the simulated phone (tests/sim/phone/phone_sim.py) for one test and points
// USBMUXD_SOCKET_ADDRESS at it. Test-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tethra::testing {

// Owns a child process, its temporary directory and the read end of its stdout pipe. The
// constructor returns only after the child has announced its port, and the destructor stops the
// child before it deletes the directory the child works in.
class PhoneSim {
 public:
  // `config` is the simulator's {"phones": [...]} document.
  explicit PhoneSim(const nlohmann::json& config, bool set_env = true) {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/phone-sim-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ / "config.json") << config.dump();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = std::string(PALOMIRE_SOURCE_DIR) + "/tests/sim/phone/phone_sim.py";
    const std::vector<std::string> args = {"/usr/bin/python3", script,
                                           "--config",         (dir_ / "config.json").string(),
                                           "--state-dir",      (dir_ / "state").string(),
                                           "--record",         record_path().string(),
                                           "--unix",           unix_path().string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // execv needs a null-terminated array of mutable pointers. The strings stay owned by args,
      // so args must live until execv replaces the process.
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* from_sim = ::fdopen(out[0], "r");
    char line[128] = {};
    // fgets blocks until the child prints its first line. With the parent's write end closed, a
    // child that exits early gives end of file instead of a hang. A line "PORT 27015" sets port_
    // to 27015.
    if (from_sim == nullptr || std::fgets(line, sizeof line, from_sim) == nullptr ||
        std::sscanf(line, "PORT %d", &port_) != 1) {
      // A constructor that throws never runs the destructor, so the child is ended and reaped
      // here.
      stop();
      throw std::runtime_error("the phone simulator did not start");
    }
    // Kept open until stop(), since a child that prints again would fail on a pipe without a
    // reader.
    stdout_ = from_sim;
    if (set_env) ::setenv("USBMUXD_SOCKET_ADDRESS", address().c_str(), 1);
  }

  ~PhoneSim() {
    stop();
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PhoneSim(const PhoneSim&) = delete;
  PhoneSim& operator=(const PhoneSim&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path unix_path() const { return dir_ / "usbmuxd.sock"; }
  std::filesystem::path record_path() const { return dir_ / "record.jsonl"; }
  std::filesystem::path state_dir() const { return dir_ / "state"; }
  std::filesystem::path afc_root(const std::string& udid) const { return state_dir() / udid / "afc"; }
  std::filesystem::path pair_record(const std::string& udid) const {
    return state_dir() / udid / "pair_record.plist";
  }
  std::filesystem::path scratch() const { return dir_; }

  // Every message the simulator received so far, optionally of one service.
  std::vector<nlohmann::json> records(const std::string& service = {}) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      if (service.empty() || entry.value("service", "") == service) out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  // Also reached from a failed start. A second call finds pid_ at -1 and stdout_ null and only
  // clears the environment variable again.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdout_ != nullptr) {
      std::fclose(stdout_);
      stdout_ = nullptr;
    }
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* stdout_ = nullptr;
};

}  // namespace tethra::testing
