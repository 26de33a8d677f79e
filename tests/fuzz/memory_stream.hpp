// A stream that reads the fuzzer's bytes and swallows what is written to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "tethra/stream.hpp"

namespace fuzz {

class MemoryStream final : public tethra::Stream {
 public:
  MemoryStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t read_some(std::span<std::uint8_t> buffer) override {
    // at_ never passes size_, so the subtraction cannot wrap. With 10 bytes and at_ at 8, a 4-byte
    // buffer gets 2, and later reads return 0.
    const std::size_t count = std::min(buffer.size(), size_ - at_);
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(buffer.data(), data_ + at_, count);
    at_ += count;
    return count;
  }
  std::size_t write_some(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  void shutdown() noexcept override {}

 private:
  // Borrowed, not copied: the fuzzer's buffer must outlive the stream.
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

inline std::unique_ptr<tethra::Stream> stream_of(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<MemoryStream>(data, size);
}

}  // namespace fuzz
