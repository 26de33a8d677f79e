// Test helper: a private D-Bus session bus, with an unlocked gnome-keyring on it when asked, whose
// HOME and XDG folders lie in a temporary folder. While it lives, DBUS_SESSION_BUS_ADDRESS names it.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace platform::credentials::testing {

class PrivateSession {
 public:
  enum class Kind { Keyring, BareBus, StartableService, ActivatableKeyring };

  // Throws std::runtime_error with the helper script's output when the session cannot start.
  explicit PrivateSession(Kind kind) {
    std::string pattern = (std::filesystem::temp_directory_path() / "palomire-session-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    folder_ = pattern;
    const std::string script =
        std::string(PALOMIRE_SOURCE_DIR) + "/platform/credentials/tests/private_session.sh";
    const std::string command = "bash '" + script + "' " + mode_name(kind) + " '" + folder_.string() + "' " +
                                std::to_string(::getpid()) + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + script);
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) output += chunk.data();
    const int status = ::pclose(pipe);
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < output.size()) {
      const std::size_t end = output.find('\n', start);
      const std::string line =
          output.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (const std::size_t equals = line.find('='); equals != std::string::npos)
        values[line.substr(0, equals)] = line.substr(equals + 1);
      start = end == std::string::npos ? output.size() : end + 1;
    }
    if (status != 0 || values["DBUS_SESSION_BUS_ADDRESS"].empty() || values["DBUS_PID"].empty()) {
      std::filesystem::remove_all(folder_);
      throw std::runtime_error(
          "cannot start a private " + std::string(kind == Kind::Keyring ? "gnome-keyring" : "D-Bus") +
          " session (are dbus and gnome-keyring installed? see scripts/install-deps): " + output);
    }
    address_ = values["DBUS_SESSION_BUS_ADDRESS"];
    bus_pid_ = std::stoi(values["DBUS_PID"]);
    set("DBUS_SESSION_BUS_ADDRESS", address_);
  }

  ~PrivateSession() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // gnome-keyring leaves when its bus goes away.
    ::kill(bus_pid_, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  static const char* mode_name(Kind kind) {
    switch (kind) {
      case Kind::Keyring:
        return "keyring";
      case Kind::BareBus:
        return "bare";
      case Kind::StartableService:
        return "startable";
      case Kind::ActivatableKeyring:
        return "activatable";
    }
    return "bare";
  }
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* before = std::getenv(name.c_str());
      saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path folder_;
  std::string address_;
  pid_t bus_pid_ = 0;
  std::map<std::string, std::optional<std::string>> saved_;
};

// One keyring session for the rest of the process: libsecret keeps using the first session bus a
// process connects to, so a test binary starts its keyring once. Throws like PrivateSession.
inline PrivateSession& process_keyring_session() {
  static PrivateSession session(PrivateSession::Kind::Keyring);
  return session;
}

// Sets (or, with nullopt, removes) one environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* before = std::getenv(name_.c_str())) before_ = before;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (before_) {
      ::setenv(name_.c_str(), before_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace platform::credentials::testing
