/*
 * Checks the Base64 functions and the storage classes built on them. The codec is tested first, in
 * both directions and against malformed text. A minimal storage then exercises the interface's
 * default byte and removal methods, and the in-memory storage is checked for overwriting, removal
 * and the error raised when stored text cannot be decoded. Each test makes its own storage, so
 * their order does not matter.
 */
#include "corvane/util/storage.hpp"

#include <map>
#include <typeindex>

#include <gtest/gtest.h>

#include "platform/report/report.hpp"

namespace {

using corvane::Base64Error;
using platform::report::Report;

// Each char is converted to an unsigned byte, so "\xFB" becomes 251 even where char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, EncodesTheStandardVectors) {
  // Lengths 0 to 6 cover each remainder of a division by three, and so each amount of padding. The
  // last row reaches the two symbols that differ in the URL-safe alphabet: FB FF splits into the
  // six-bit values 62, 63 and 60, giving "+/8" and one "=".
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(corvane::base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(corvane::base64_decode(encoded), bytes_of(plain));
  }
  // 256 is 85 groups of three plus one byte, so this round trip also ends in a padded group.
  std::vector<std::uint8_t> every_byte(256);
  for (std::size_t value = 0; value < every_byte.size(); ++value)
    every_byte[value] = static_cast<std::uint8_t>(value);
  EXPECT_EQ(corvane::base64_decode(corvane::base64_encode(every_byte)), every_byte);
}

TEST(Base64, DecodingIsStrict) {
  // Each text has one canonical form. In "Zh==", h is 33 (100001): its top two bits complete the
  // byte "f" and the remaining 0001 must be zero, as they are in "Zg==".
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"Zg", "missing padding"},
      {"Zg=", "short padding"},
      {"Zh==", "non-zero trailing bits after one byte"},
      {"Zm9=", "non-zero trailing bits after two bytes"},
      {"Zg==Zg==", "padding inside"},
      {"Zm9v\n", "line feed"},
      {"Zm 9", "space"},
      {"====", "padding only"},
      {"-_8=", "URL-safe alphabet"},
      {"Z===", "three padding symbols"},
  };
  for (const auto& [text, name] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(corvane::base64_decode(text), Base64Error);
  }
}

// Only store and retrieve of its own: everything else runs the interface's default bodies.
class TextOnlyStorage final : public corvane::SideloadStorage {
 public:
  void store(std::string_view key, std::string_view value) override { values[std::string(key)] = value; }
  std::optional<std::string> retrieve(std::string_view key) override {
    const auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  // Public so that the tests can see the stored text itself, beneath the decoding.
  std::map<std::string, std::string> values;
};

TEST(SideloadStorageDefaults, BytesTravelAsBase64AndDeleteStoresEmptyText) {
  TextOnlyStorage storage;
  storage.store_data("k", std::vector<std::uint8_t>{0, 0xFF, 'a'});
  // 00 FF 61 splits into the six-bit values 0, 15, 61 and 33, which are A, P, 9 and h.
  EXPECT_EQ(storage.values.at("k"), "AP9h");
  EXPECT_EQ(storage.retrieve_data("k"), (std::vector<std::uint8_t>{0, 0xFF, 'a'}));
  EXPECT_EQ(storage.retrieve_data("missing"), std::nullopt);
  storage.remove("k");
  // The default removal leaves the key in place, so reading it gives zero bytes, whereas a key
  // never written gives nullopt.
  EXPECT_EQ(storage.values.at("k"), "");
  EXPECT_EQ(storage.retrieve_data("k"), std::vector<std::uint8_t>{});
}

TEST(InMemoryStorage, KeepsTextsAndBytes) {
  corvane::InMemoryStorage storage;
  EXPECT_EQ(storage.retrieve("anisette_state"), std::nullopt);
  storage.store("anisette_state", "first");
  storage.store("anisette_state", "second");
  EXPECT_EQ(storage.retrieve("anisette_state"), "second");

  storage.store_data("abcdef/key", bytes_of("foob"));
  // Texts and bytes share one entry per key, so bytes stored under a key can be read back as their
  // Base64 text.
  EXPECT_EQ(storage.retrieve("abcdef/key"), "Zm9vYg==");
  EXPECT_EQ(storage.retrieve_data("abcdef/key"), bytes_of("foob"));

  // Here the entry really disappears, unlike with the interface's default removal, and other keys
  // keep their values.
  storage.remove("abcdef/key");
  EXPECT_EQ(storage.retrieve("abcdef/key"), std::nullopt);
  EXPECT_EQ(storage.retrieve_data("abcdef/key"), std::nullopt);
  EXPECT_NO_THROW(storage.remove("never-written"));
  EXPECT_EQ(storage.retrieve("anisette_state"), "second");
}

TEST(InMemoryStorage, TextThatIsNotBase64FailsWithTheDecodingErrorAsRoot) {
  corvane::InMemoryStorage storage;
  storage.store("plain", "not base64!");
  try {
    storage.retrieve_data("plain");
    // FAIL records the failure and leaves the test without throwing, so the handler below cannot
    // hide it.
    FAIL() << "decoded a text that is not Base64";
  } catch (const Report& report) {
    // The root is the innermost error of the report, so contexts added above it do not affect this
    // check.
    EXPECT_EQ(report.root().context->type(), std::type_index(typeid(Base64Error)));
    EXPECT_TRUE(report.root().children.empty());
  }
}

TEST(DefaultStorageName, IsTheLibrarysName) {
  EXPECT_EQ(corvane::default_storage_name(), "corvane");
}

}  // namespace
