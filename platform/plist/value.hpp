// Property-list values: text, integer (signed or unsigned, up to 2^64-1), real, boolean, date,
// data, array, dictionary (insertion-ordered) and UID.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace platform::plist {

class Value;

// Any failure to read or write a property list; the text says where reading stopped.
class PlistError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An integer as property lists hold it: any value from -2^63 to 2^64-1.
class Integer {
 public:
  constexpr Integer() = default;
  static constexpr Integer from_signed(std::int64_t value) { return Integer(static_cast<std::uint64_t>(value), value < 0); }
  static constexpr Integer from_unsigned(std::uint64_t value) { return Integer(value, false); }

  constexpr bool negative() const noexcept { return negative_; }
  // True when the value lies in [-2^63, 2^63-1].
  constexpr bool fits_signed() const noexcept { return negative_ || bits_ <= 0x7fffffffffffffffULL; }
  // True when the value lies in [0, 2^64-1].
  constexpr bool fits_unsigned() const noexcept { return !negative_; }
  constexpr std::int64_t as_signed() const noexcept { return static_cast<std::int64_t>(bits_); }
  constexpr std::uint64_t as_unsigned() const noexcept { return bits_; }

  friend constexpr bool operator==(const Integer&, const Integer&) = default;

 private:
  constexpr Integer(std::uint64_t bits, bool negative) : bits_(bits), negative_(negative) {}
  std::uint64_t bits_ = 0;  // two's complement when negative
  bool negative_ = false;
};

// Seconds since 2001-01-01T00:00:00Z, the property lists' own epoch.
struct Date {
  double seconds_since_2001 = 0;
  static constexpr double kUnixOffset = 978307200.0;
  static Date from_unix(double unix_seconds) { return Date{unix_seconds - kUnixOffset}; }
  double unix_seconds() const { return seconds_since_2001 + kUnixOffset; }
  friend bool operator==(const Date&, const Date&) = default;
};

struct Uid {
  std::uint64_t value = 0;
  friend bool operator==(const Uid&, const Uid&) = default;
};

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

// A dictionary that keeps its keys in insertion order; replacing a key keeps its place.
// Two dictionaries are equal when they hold equal entries in the same order.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  Dictionary() = default;
  // A key given twice keeps its first place and its last value.
  Dictionary(std::initializer_list<Entry> entries);

  // nullptr when absent. Key comparison is exact (byte for byte).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts at the end, or replaces the value in place when the key exists.
  void insert_or_assign(std::string key, Value value);
  // Returns true when the key was present.
  bool erase(std::string_view key);

  // Defined below Value: the entries' type is complete only there.
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  // Values may be changed through these; keys must not be, or lookups go wrong.
  iterator begin() noexcept;
  iterator end() noexcept;

  friend bool operator==(const Dictionary&, const Dictionary&);

 private:
  // Small dictionaries are searched in order; larger ones keep a hash index (key hash -> entry
  // position) so that lookups and building a dictionary from a document stay linear.
  static constexpr std::size_t kIndexFrom = 8;
  std::size_t position_of(std::string_view key) const;
  void rebuild_index();

  std::vector<Entry> entries_;
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dictionary, Uid };

class Value {
 public:
  using Storage = std::variant<std::string, Integer, double, bool, Date, Data, Array, Dictionary, Uid>;

  Value() : storage_(Dictionary{}) {}
  Value(std::string text) : storage_(std::move(text)) {}
  Value(std::string_view text) : storage_(std::string(text)) {}
  Value(const char* text) : storage_(std::string(text)) {}
  Value(Integer integer) : storage_(integer) {}
  // Any integer type, so that long, long long and the fixed-width types all work on every platform.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T integer)
      : storage_(std::is_signed_v<T> ? Integer::from_signed(static_cast<std::int64_t>(integer))
                                     : Integer::from_unsigned(static_cast<std::uint64_t>(integer))) {}
  Value(double real) : storage_(real) {}
  Value(bool boolean) : storage_(boolean) {}
  Value(Date date) : storage_(date) {}
  Value(Data data) : storage_(std::move(data)) {}
  Value(Array array) : storage_(std::move(array)) {}
  Value(Dictionary dictionary) : storage_(std::move(dictionary)) {}
  Value(Uid uid) : storage_(uid) {}

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }

  // nullptr when the value is of another kind; never converts between kinds.
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&storage_); }
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&storage_); }

  const std::string* as_string() const noexcept { return get_if<std::string>(); }
  const Integer* as_integer() const noexcept { return get_if<Integer>(); }
  const bool* as_bool() const noexcept { return get_if<bool>(); }
  const Data* as_data() const noexcept { return get_if<Data>(); }
  const Array* as_array() const noexcept { return get_if<Array>(); }
  const Dictionary* as_dictionary() const noexcept { return get_if<Dictionary>(); }
  Dictionary* as_dictionary() noexcept { return get_if<Dictionary>(); }

  const Storage& storage() const noexcept { return storage_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage storage_;
};

inline std::size_t Dictionary::size() const noexcept {
  return entries_.size();
}
inline bool Dictionary::empty() const noexcept {
  return entries_.empty();
}
inline Dictionary::const_iterator Dictionary::begin() const noexcept {
  return entries_.begin();
}
inline Dictionary::const_iterator Dictionary::end() const noexcept {
  return entries_.end();
}
inline Dictionary::iterator Dictionary::begin() noexcept {
  return entries_.begin();
}
inline Dictionary::iterator Dictionary::end() noexcept {
  return entries_.end();
}

// The name of a kind as error texts show it ("string", "integer", "dictionary", ...).
std::string_view kind_name(Kind kind);

}  // namespace platform::plist
