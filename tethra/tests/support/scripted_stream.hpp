// A stream that replays what a peer would send and keeps what the code under test writes; a set
// number of writes can be made to fail. Test-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "tethra/stream.hpp"

namespace tethra::testing {

// What the peer will send, and what the code under test wrote; shared with the test.
struct Script {
  std::vector<std::uint8_t> input;
  std::size_t at = 0;
  std::string written;
  int failing_writes = 0;
};

class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::size_t read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t count = std::min(buffer.size(), script_->input.size() - script_->at);
    std::copy_n(script_->input.begin() + static_cast<std::ptrdiff_t>(script_->at), count, buffer.begin());
    script_->at += count;
    return count;
  }
  std::size_t write_some(std::span<const std::uint8_t> bytes) override {
    if (script_->failing_writes > 0) {
      --script_->failing_writes;
      throw_socket_error(std::make_error_code(std::errc::broken_pipe));
    }
    script_->written.append(bytes.begin(), bytes.end());
    return bytes.size();
  }
  void shutdown() noexcept override {}

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace tethra::testing
