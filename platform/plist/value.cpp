/*
 * Implements the insertion-ordered dictionary and the names of the value kinds. Entries live in a
 * vector that fixes their order, and once there are kIndexFrom of them a multimap from key hash to
 * vector position speeds up lookups. Finding, inserting and erasing all start from the same
 * position search, which scans the vector while the index is empty. The index must therefore be
 * either empty or complete, and each change to the vector has to keep it so.
 */
#include "platform/plist/value.hpp"

#include <functional>

namespace platform::plist {
namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

std::size_t hash_key(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

}  // namespace

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) insert_or_assign(entry.first, entry.second);
}

std::size_t Dictionary::position_of(std::string_view key) const {
  if (index_.empty()) {
    for (std::size_t position = 0; position < entries_.size(); ++position) {
      if (entries_[position].first == key) return position;
    }
    return kNotFound;
  }
  const auto [first, last] = index_.equal_range(hash_key(key));
  for (auto it = first; it != last; ++it) {
    // The index stores hashes, not keys, so different keys may share a hash and the key itself
    // decides.
    if (entries_[it->second].first == key) return it->second;
  }
  return kNotFound;
}

void Dictionary::rebuild_index() {
  index_.clear();
  // Erasing from eight entries down to seven leaves the index empty, which sends position_of back
  // to scanning.
  if (entries_.size() < kIndexFrom) return;
  index_.reserve(entries_.size());
  for (std::size_t position = 0; position < entries_.size(); ++position) {
    index_.emplace(hash_key(entries_[position].first), position);
  }
}

// The pointer leads into the entries_ vector, so adding or erasing an entry may invalidate it.
const Value* Dictionary::find(std::string_view key) const {
  const std::size_t position = position_of(key);
  return position == kNotFound ? nullptr : &entries_[position].second;
}

Value* Dictionary::find(std::string_view key) {
  const std::size_t position = position_of(key);
  return position == kNotFound ? nullptr : &entries_[position].second;
}

void Dictionary::insert_or_assign(std::string key, Value value) {
  const std::size_t position = position_of(key);
  if (position != kNotFound) {
    // The key and its position stay the same, so the index needs no change.
    entries_[position].second = std::move(value);
    return;
  }
  // Taken before the key is moved into the entry below.
  const std::size_t hash = hash_key(key);
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(hash, entries_.size() - 1);
  } else if (entries_.size() >= kIndexFrom) {
    // Reached when the eighth entry arrives: all eight are indexed at once, and later inserts add
    // one item each.
    rebuild_index();
  }
}

bool Dictionary::erase(std::string_view key) {
  const std::size_t position = position_of(key);
  if (position == kNotFound) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  // Every later entry moved one place down; a fresh index is simpler than patching it.
  rebuild_index();
  return true;
}

bool operator==(const Dictionary& left, const Dictionary& right) {
  // index_ is left out because it is derived from entries_.
  return left.entries_ == right.entries_;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Real:
      return "real";
    case Kind::Boolean:
      return "boolean";
    case Kind::Date:
      return "date";
    case Kind::Data:
      return "data";
    case Kind::Array:
      return "array";
    case Kind::Dictionary:
      return "dictionary";
    case Kind::Uid:
      return "uid";
  }
  // Reached only by a Kind value outside the enumerators.
  return "unknown";
}

}  // namespace platform::plist
