// Starts one of the Python simulators, reads the port it prints, and stops it again.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::sim {

inline std::string python() {
  return "/usr/bin/python3";
}

inline std::filesystem::path source_dir() {
  return PALOMIRE_SOURCE_DIR;
}

// Runs a command to its end; throws when it fails.
inline void run(const std::vector<std::string>& argv) {
  // fork returns twice: 0 in the child, which becomes the command, and the child's id in the
  // parent, which waits below.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // execv expects a null-terminated array. The pointers borrow the strings in argv, which stay
    // alive until the child is replaced.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that could not start its program exits with 127, so that counts as a failure too. The
  // message names argv[1], the script, so argv needs at least two elements.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("command failed: " + argv[1]);
}

class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // Reading stops at the first newline or at end of file, so the constructor blocks until the
    // child has printed its line or closed its output. End of file can arrive only because the
    // parent has closed its own write end.
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipe_fds[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("simulator did not start: " + argv[1]);
    // "PORT " is five characters long, so "PORT 8123" gives 8123.
    port_ = std::stoi(line.substr(5));
  }
  // Waiting after the signal means the child has ended before the caller goes on, for instance to
  // delete its files.
  ~Process() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and wait for the same child a second time.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The JSON lines a simulator recorded.
inline std::vector<nlohmann::json> read_record(const std::filesystem::path& path) {
  std::vector<nlohmann::json> entries;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // Blank lines are skipped, a malformed line throws, and a file that cannot be opened gives an
    // empty list.
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
  }
  return entries;
}

}  // namespace corvane::sim
