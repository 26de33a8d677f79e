// Key-value stores: one JSON object per file in the application-data folder, shared by the
// page (through the store plugin) and the program's own code.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::shell {

class KeyValueStore {
 public:
  explicit KeyValueStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Every entry; the file is read on first use (a missing file is an empty store, a file that
  // is not a JSON object is moved aside to "<name>.corrupt" and the store starts empty).
  nlohmann::ordered_json entries();
  std::optional<nlohmann::ordered_json> get(std::string_view key);
  // Changes the value in memory; save() writes it.
  void set(std::string_view key, nlohmann::ordered_json value);
  // Writes the whole store through a temporary file, so a crash never leaves half a file.
  // Throws std::filesystem::filesystem_error when it cannot write.
  void save();

  const std::filesystem::path& file() const { return file_; }

 private:
  void load_locked();

  std::mutex mutex_;
  // Held for a whole save, so two saves never share the temporary file and the later
  // snapshot is the one left on disk.
  std::mutex save_mutex_;
  std::filesystem::path file_;
  bool loaded_ = false;
  nlohmann::ordered_json entries_ = nlohmann::ordered_json::object();
};

// True for a plain file name such as "preferences.json": no folder part, not "." or "..".
bool is_store_name(std::string_view name);

// The one store of the process for `name` inside `folder`. Throws std::invalid_argument when
// `name` is not a plain file name, so no caller can reach a file outside the folder.
std::shared_ptr<KeyValueStore> store_in(const std::filesystem::path& folder, std::string_view name);

// The store of `name` in the application-data folder ("preferences.json", "data.json").
std::shared_ptr<KeyValueStore> app_store(std::string_view name);

}  // namespace platform::shell
