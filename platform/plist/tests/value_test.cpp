/*
 * Pins down the value model that both codecs build on. Dictionaries keep insertion order, and that
 * order takes part in equality, so a change to it would also show in written documents and round
 * trips. Integers span the signed and unsigned 64-bit ranges as one type, and a value gives access
 * only to the kind it holds.
 */
#include "platform/plist/value.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace platform::plist {
namespace {

// Collects the keys in iteration order, so that a test can compare the whole order at once.
std::vector<std::string> keys_of(const Dictionary& dictionary) {
  std::vector<std::string> keys;
  for (const auto& entry : dictionary) keys.push_back(entry.first);
  return keys;
}

// Replacing a value leaves its key where it was and a new key goes to the end. Erasing keeps the
// order of the rest and returns whether the key was there.
TEST(Dictionary, KeepsInsertionOrderAndPlaceOnReplace) {
  Dictionary dictionary{{"b", 1}, {"a", 2}, {"c", 3}};
  dictionary.insert_or_assign("a", "two");
  dictionary.insert_or_assign("d", 4);
  EXPECT_EQ(keys_of(dictionary), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(*dictionary.find("a"), Value("two"));
  EXPECT_TRUE(dictionary.erase("b"));
  EXPECT_FALSE(dictionary.erase("b"));
  EXPECT_EQ(keys_of(dictionary), (std::vector<std::string>{"a", "c", "d"}));
}

// Neither case nor a trailing space is forgiven, and a missing key gives a null pointer.
TEST(Dictionary, LookupIsExact) {
  const Dictionary dictionary{{"Key", 1}};
  EXPECT_EQ(dictionary.find("key"), nullptr);
  EXPECT_EQ(dictionary.find("Key "), nullptr);
  EXPECT_NE(dictionary.find("Key"), nullptr);
  EXPECT_EQ(Dictionary{}.find(""), nullptr);
}

// A repeated key acts like insert_or_assign: "a" stays first but ends with the value 3.
TEST(Dictionary, InitializerListKeepsFirstPlaceAndLastValue) {
  const Dictionary dictionary{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(keys_of(dictionary), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*dictionary.find("a"), Value(3));
}

// Past a few entries lookups go through an index; it must follow inserts, replaces, erases and copies.
TEST(Dictionary, LargeDictionaryStaysConsistent) {
  Dictionary dictionary;
  for (int i = 0; i < 100; ++i) dictionary.insert_or_assign("key" + std::to_string(i), i);
  dictionary.insert_or_assign("key50", "replaced");
  // Removes 0, 3, up to 99, which is 34 keys and leaves 66. The replaced key50 survives, as 50 is
  // not a multiple of 3, and key1 becomes the first.
  for (int i = 0; i < 100; i += 3) EXPECT_TRUE(dictionary.erase("key" + std::to_string(i)));
  // Lookups below go through the copy, so an index that was not carried over correctly would show.
  const Dictionary copy = dictionary;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const std::string key = "key" + std::to_string(i);
    const Value* value = copy.find(key);
    if (i % 3 == 0) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, i == 50 ? Value("replaced") : Value(i));
    }
  }
  EXPECT_EQ(copy.size(), 66u);
  EXPECT_EQ(copy.begin()->first, "key1");
  EXPECT_EQ(copy, dictionary);
}

TEST(Dictionary, EqualityFollowsOrder) {
  EXPECT_EQ((Dictionary{{"a", 1}, {"b", 2}}), (Dictionary{{"a", 1}, {"b", 2}}));
  EXPECT_NE((Dictionary{{"a", 1}, {"b", 2}}), (Dictionary{{"b", 2}, {"a", 1}}));
  EXPECT_NE((Dictionary{{"a", 1}}), (Dictionary{{"a", 2}}));
}

TEST(Integer, CoversSignedAndUnsignedRanges) {
  const Integer minus_one = Integer::from_signed(-1);
  EXPECT_TRUE(minus_one.fits_signed());
  EXPECT_FALSE(minus_one.fits_unsigned());
  EXPECT_EQ(minus_one.as_signed(), -1);

  const Integer two_to_63 = Integer::from_unsigned(std::uint64_t{1} << 63);
  EXPECT_FALSE(two_to_63.fits_signed());
  EXPECT_TRUE(two_to_63.fits_unsigned());
  // Both have the same 64 bits, so equality has to take the sign into account and not just the
  // stored pattern.
  EXPECT_NE(two_to_63, Integer::from_signed(std::numeric_limits<std::int64_t>::min()));

  // How a number was made does not matter: equal numbers are equal whatever C++ type they came
  // from.
  EXPECT_EQ(Integer::from_signed(5), Integer::from_unsigned(5));
  EXPECT_EQ(Value(5u), Value(5));
  EXPECT_EQ(Value(-7L), Value(-7LL));
  EXPECT_EQ(Value(std::uint8_t{200}), Value(200));
  // A bool must not slip into the integer constructors, to which it would convert implicitly.
  EXPECT_EQ(Value(true).kind(), Kind::Boolean);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_integer()->as_unsigned(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(Value, KindsAndNames) {
  struct Case {
    Value value;
    Kind kind;
    std::string_view name;
  };
  // A default-constructed value is a dictionary, not a null kind.
  const Case cases[] = {
      {Value("text"), Kind::String, "string"}, {Value(1), Kind::Integer, "integer"},
      {Value(1.5), Kind::Real, "real"},        {Value(true), Kind::Boolean, "boolean"},
      {Value(Date{1}), Kind::Date, "date"},    {Value(Data{1}), Kind::Data, "data"},
      {Value(Array{}), Kind::Array, "array"},  {Value(), Kind::Dictionary, "dictionary"},
      {Value(Uid{3}), Kind::Uid, "uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(kind_name(c.kind), c.name);
  }
  // Accessors do not convert: the text "1" is no integer and the number 1 no boolean, so both give
  // null.
  EXPECT_EQ(Value("1").as_integer(), nullptr);
  EXPECT_EQ(Value(1).as_bool(), nullptr);
}

}  // namespace
}  // namespace platform::plist
