// The sideloading library's key-value store for what must outlive a run (anisette state, signing
// keys, pairing records), and the store that keeps it in memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/base64.hpp"

namespace corvane {

// Keys are texts chosen by the callers and may contain "/". Writing a key replaces its value.
// Every operation throws platform::report::Report on failure. Implementations may be used from
// several threads at once.
class SideloadStorage {
 public:
  virtual ~SideloadStorage() = default;
  virtual void store(std::string_view key, std::string_view value) = 0;
  // nullopt when the key holds no value.
  virtual std::optional<std::string> retrieve(std::string_view key) = 0;
  // By default: the Base64 text of the bytes, through store().
  virtual void store_data(std::string_view key, std::span<const std::uint8_t> value);
  // By default: retrieve(), then Base64 decoding; a text that does not decode fails with a report
  // whose root is the Base64Error.
  virtual std::optional<std::vector<std::uint8_t>> retrieve_data(std::string_view key);
  // By default: store() of the empty text.
  virtual void remove(std::string_view key);
};

// A map that lives as long as the object; byte values are kept as their Base64 text.
class InMemoryStorage final : public SideloadStorage {
 public:
  void store(std::string_view key, std::string_view value) override;
  std::optional<std::string> retrieve(std::string_view key) override;
  void remove(std::string_view key) override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> values_;
};

// The library's own name, under which its default credential-store entries are kept.
std::string default_storage_name();

// Base64 with the standard alphabet and "=" padding.
class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shared encoder; decoding here is stricter than the property-list and PEM readers.
using platform::text::base64_encode;
// Strict: canonical padding only, no white space, no non-zero trailing bits. Throws Base64Error.
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace corvane
