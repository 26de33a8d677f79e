/*
 * Keeps each store as a JSON object in memory, read from its file once on first use and written
 * back only by save(). store_in gives callers with the same file path the same object, so they see
 * each other's unsaved changes. When both locks are needed, save_mutex_ is taken before mutex_.
 */
#include "platform/shell/store.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/config/paths.hpp"
#include "platform/log/log.hpp"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell::store";

}  // namespace

// Returns a copy, so the caller can use it without the lock.
nlohmann::ordered_json KeyValueStore::entries() {
  const std::lock_guard lock(mutex_);
  load_locked();
  return entries_;
}

std::optional<nlohmann::ordered_json> KeyValueStore::get(std::string_view key) {
  const std::lock_guard lock(mutex_);
  load_locked();
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return *found;
}

void KeyValueStore::set(std::string_view key, nlohmann::ordered_json value) {
  const std::lock_guard lock(mutex_);
  load_locked();
  entries_[std::string{key}] = std::move(value);
}

void KeyValueStore::save() {
  const std::lock_guard saving(save_mutex_);
  std::string text;
  {
    const std::lock_guard lock(mutex_);
    load_locked();
    // Invalid UTF-8 is written as the replacement character; the default handler would throw and
    // the save would fail. The lock ends with this block, so readers need not wait for the disk.
    text = entries_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  std::filesystem::create_directories(file_.parent_path());
  // In the same folder as the target, so the rename stays within one file system and replaces the
  // old file in one step.
  const std::filesystem::path temporary = file_.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the test below, before the old file
    // is replaced.
    out.close();
    if (!out)
      throw std::filesystem::filesystem_error("cannot write store", temporary,
                                              std::make_error_code(std::errc::io_error));
  }
  std::filesystem::rename(temporary, file_);
}

void KeyValueStore::load_locked() {
  if (loaded_) return;
  // Set before reading, so a missing or unreadable file is not tried again and cannot replace
  // values set since.
  loaded_ = true;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  // With exceptions off, bad JSON gives a discarded value, handled below like a file holding a
  // list.
  auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    entries_ = std::move(parsed);
    return;
  }
  // Keep the unreadable file for the user instead of overwriting it at the next save.
  std::error_code ignored;
  std::filesystem::rename(file_, file_.string() + ".corrupt", ignored);
  platform::log::warn(kTarget, "store file {} is not a JSON object; starting empty",
                      file_.filename().string());
}

bool is_store_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A zero byte would end the name early in system calls that take C strings.
  return name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::shared_ptr<KeyValueStore> store_in(const std::filesystem::path& folder, std::string_view name) {
  if (!is_store_name(name)) throw std::invalid_argument("invalid store name " + std::string{name});
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> stores;
  const std::filesystem::path file = folder / std::string{name};
  const std::lock_guard lock(mutex);
  // The first request creates an empty pointer here, filled below; the map keeps the store until
  // the process ends.
  auto& store = stores[file];
  if (!store) store = std::make_shared<KeyValueStore>(file);
  return store;
}

std::shared_ptr<KeyValueStore> app_store(std::string_view name) {
  return store_in(platform::config::app_data_dir(), name);
}

}  // namespace platform::shell
