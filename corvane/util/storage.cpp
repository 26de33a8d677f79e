/*
 * Carries bytes through text-only stores as Base64 and provides a mutex-guarded map as one such
 * store. Bytes are encoded and passed to the virtual store(); on the way back the text from
 * retrieve() goes through a strict decoder, whose error is rethrown as a report. A derived store
 * therefore needs to supply only the two text operations.
 */
#include "corvane/util/storage.hpp"

#include <array>
#include <string>

#include "platform/report/report.hpp"
#include "platform/text/base64.hpp"

namespace corvane {

namespace {

constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet; "=" is among them, so padding anywhere but at the end is
  // refused as a bad symbol.
  table.fill(-1);
  const std::string_view alphabet = platform::text::kBase64Alphabet;
  for (std::size_t index = 0; index < alphabet.size(); ++index)
    table[static_cast<unsigned char>(alphabet[index])] = static_cast<std::int8_t>(index);
  return table;
}
constexpr auto kDecode = decode_table();

std::string symbol_text(char symbol) {
  const auto byte = static_cast<unsigned char>(symbol);
  // Only visible ASCII is quoted; a newline, for example, is shown as "byte 10".
  if (byte >= 0x21 && byte < 0x7F) return std::string("'") + symbol + "'";
  return "byte " + std::to_string(byte);
}

}  // namespace

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Base64Error("Invalid Base64 length " + std::to_string(text.size()));
  std::size_t padding = 0;
  // The length check leaves at least four characters here, so looking at the last but one stays in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_symbols = text.size() - padding;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t offset = 0; offset < data_symbols; ++offset) {
    const std::int8_t value = kDecode[static_cast<unsigned char>(text[offset])];
    if (value < 0) {
      throw Base64Error("Invalid Base64 symbol " + symbol_text(text[offset]) + " at offset " +
                        std::to_string(offset));
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(group >> bits));
      // Keeps only the bits not yet written out. "TQ==" gives 19 and 16, so the group is 1232:
      // byte 77 goes out and 0 remains. "TR==" leaves 1 and is refused below.
      group &= (1u << bits) - 1;
    }
  }
  // What is left over must be the zero bits that pad the last byte.
  if (group != 0)
    throw Base64Error("Invalid Base64 last symbol at offset " + std::to_string(data_symbols - 1));
  return bytes;
}

void SideloadStorage::store_data(std::string_view key, std::span<const std::uint8_t> value) {
  store(key, base64_encode(value));
}

std::optional<std::vector<std::uint8_t>> SideloadStorage::retrieve_data(std::string_view key) {
  const std::optional<std::string> text = retrieve(key);
  // An absent key stays distinct from an empty text, which decodes to an empty vector.
  if (!text) return std::nullopt;
  try {
    return base64_decode(*text);
  } catch (const Base64Error& error) {
    throw platform::report::Report(error);
  }
}

void SideloadStorage::remove(std::string_view key) {
  store(key, "");
}

void InMemoryStorage::store(std::string_view key, std::string_view value) {
  std::lock_guard guard(mutex_);
  values_.insert_or_assign(std::string(key), std::string(value));
}

std::optional<std::string> InMemoryStorage::retrieve(std::string_view key) {
  std::lock_guard guard(mutex_);
  const auto found = values_.find(std::string(key));
  if (found == values_.end()) return std::nullopt;
  // The copy is made before the guard releases the mutex, so later writes cannot affect it.
  return found->second;
}

void InMemoryStorage::remove(std::string_view key) {
  std::lock_guard guard(mutex_);
  values_.erase(std::string(key));
}

std::string default_storage_name() {
  return "corvane";
}

}  // namespace corvane
