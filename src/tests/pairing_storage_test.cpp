// The pairing storage on each backend, and the commands that test, delete and export what the
// selected phone has.
#include "src/pairing/pairing_storage.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <regex>

#include "corvane/util/fs_storage.hpp"
#include "corvane/util/keyring_storage.hpp"
#include "platform/credentials/in_memory_store.hpp"
#include "platform/report/report.hpp"
#include "src/pairing/pairing_commands.hpp"
#include "src/tests/support/pairing_fixture.hpp"

namespace palomire {
namespace {

namespace fs = std::filesystem;
using testing::app_error_of;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp() writes the chosen name over the six X characters, so it needs a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "pairing-storage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A backend whose every call fails, for the error texts.
class FailingStorage final : public corvane::SideloadStorage {
 public:
  void store(std::string_view, std::string_view) override { fail(); }
  std::optional<std::string> retrieve(std::string_view) override { fail(); }
  void remove(std::string_view) override { fail(); }

 private:
  // Being noreturn lets retrieve() end in this call without returning a value.
  [[noreturn]] static void fail() { throw platform::report::Report(std::string("backend down")); }
};

// A maker instead of a finished storage, because PairingStorage builds its backend itself and may
// do so more than once.
struct Backend {
  std::string name;
  std::function<std::unique_ptr<corvane::SideloadStorage>()> make;
};

std::vector<Backend> backends(const fs::path& folder) {
  // The credential store is an in-memory one, so the tests do not touch the keyring of the
  // machine. The lambda holds a shared pointer to it, which keeps it alive after this function
  // returns.
  auto credentials = std::make_shared<platform::credentials::InMemoryStore>();
  return {{"memory", [] { return std::make_unique<corvane::InMemoryStorage>(); }},
          {"files", [folder] { return std::make_unique<corvane::FsStorage>(folder); }},
          {"credential store", [credentials] {
             return std::make_unique<corvane::KeyringStorage>("palomire-setup", credentials);
           }}};
}

TEST(PairingStorage, DeletedRecordReadsAsAbsentOnEveryStore) {
  TempFolder folder;
  for (const Backend& backend : backends(folder.path())) {
    SCOPED_TRACE(backend.name);
    // The first argument tells whether the credential store is enabled, the second builds the
    // backend. A constant answer keeps the same backend for the whole test.
    PairingStorage storage([] { return true; }, backend.make);
    const std::string key = rppairing_key("UDID-A");
    EXPECT_EQ(key, "rppairing1.1_file_UDID-A");
    // Absence is an empty optional and not an error, both before the first store and after the
    // deletion.
    EXPECT_EQ(storage.get_stored_rppairing(key), std::nullopt);
    storage.store_rppairing(key, bytes("record"));
    EXPECT_EQ(storage.get_stored_rppairing(key), bytes("record"));
    EXPECT_EQ(storage.lookup_stored_rppairing(key), bytes("record"));
    // Asking for the name also stores it, so the deletion below has a host label to remove along
    // with the record.
    const std::string host = storage.get_pairing_hostname("UDID-A");
    storage.delete_rppairing(key, host_label_key("UDID-A"));
    EXPECT_EQ(storage.lookup_stored_rppairing(key), std::nullopt);
    EXPECT_EQ(storage.get_stored_rppairing(key), std::nullopt);
    // The label went with the record, so the phone gets a fresh random name. Had it stayed, the
    // old name would come back.
    EXPECT_NE(storage.get_pairing_hostname("UDID-A"), host);
  }
}

TEST(PairingStorage, HostnamesAreMadeOncePerPhone) {
  PairingStorage storage([] { return true; }, [] { return std::make_unique<corvane::InMemoryStorage>(); });
  const std::string first = storage.get_pairing_hostname("UDID-A");
  EXPECT_TRUE(std::regex_match(first, std::regex("Palomire-[0-9a-f]{6}"))) << first;
  // The second request returns the stored name. A new random one would differ, as the next line
  // shows for another phone.
  EXPECT_EQ(storage.get_pairing_hostname("UDID-A"), first);
  EXPECT_NE(storage.get_pairing_hostname("UDID-B"), first);
}

TEST(PairingStorage, StoredHostnameThatIsNotUtf8IsRefusedAndKept) {
  // The test keeps a plain pointer to look into the backend, while PairingStorage becomes its
  // owner. The maker must therefore run just once, which holds because the enabled flag does not
  // change; a second run would give the same object two owners.
  auto* backend = new corvane::InMemoryStorage();
  PairingStorage storage([] { return true; },
                         [backend] { return std::unique_ptr<corvane::SideloadStorage>(backend); });
  // The byte 0xFF cannot occur in UTF-8, so the stored name is unreadable as text.
  const std::vector<std::uint8_t> broken = {'P', 0xFF, 'x'};
  backend->store_data(host_label_key("UDID-A"), broken);
  const AppError error = app_error_of([&] { storage.get_pairing_hostname("UDID-A"); });
  EXPECT_EQ(error.kind(), AppError::Kind::Storage);
  EXPECT_EQ(error.first(), "Stored pairing hostname is invalid");
  // The broken value stays as it was: the call reports it instead of silently replacing the
  // phone's name with a new one.
  EXPECT_EQ(backend->retrieve_data(host_label_key("UDID-A")), broken);
}

TEST(PairingStorage, BackendFailuresNameTheOperation) {
  PairingStorage storage([] { return true; }, [] { return std::make_unique<FailingStorage>(); });
  const std::string key = rppairing_key("UDID-A");
  // Each operation wraps the backend's failure in its own text, so the user can tell which step
  // failed. The two ways of reading a record differ in their text too.
  const struct {
    std::string_view first;
    std::function<void()> run;
  } cases[] = {
      {"Failed to get RPPairing from storage", [&] { storage.get_stored_rppairing(key); }},
      {"Failed to retrieve stored RPPairing", [&] { storage.lookup_stored_rppairing(key); }},
      {"Failed to store RPPairing", [&] { storage.store_rppairing(key, bytes("x")); }},
      {"Failed to delete stored RPPairing", [&] { storage.delete_rppairing(key, host_label_key("UDID-A")); }},
      {"Failed to get pairing hostname from storage", [&] { storage.get_pairing_hostname("UDID-A"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const AppError error = app_error_of(c.run);
    EXPECT_EQ(error.kind(), AppError::Kind::Storage);
    EXPECT_EQ(error.first(), c.first);
    // The cause is kept as the second part of the error. It is searched for and not compared, so
    // other text may surround it.
    EXPECT_NE(error.second().find("backend down"), std::string::npos) << error.second();
  }
}

// The enabled flag is asked again on use, and a change of its value replaces the backend. Records
// in the old one are then no longer visible.
TEST(PairingStorage, BackendIsRebuiltWhenTheCredentialStoreComesOrGoes) {
  testing::LogCapture log("palomire_setup_lib::pairing", platform::log::Level::Info);
  bool keyring = true;
  int created = 0;
  PairingStorage storage([&] { return keyring; },
                         [&] {
                           ++created;
                           return std::make_unique<corvane::InMemoryStorage>();
                         });
  storage.store_rppairing("k", bytes("kept in the first"));
  // Building the first backend is not a change and logs nothing.
  EXPECT_TRUE(log.messages().empty());
  keyring = false;
  EXPECT_EQ(storage.get_stored_rppairing("k"), std::nullopt);  // nothing is copied across
  // One backend was built for true and one for false, so the flag alone decides when to build.
  EXPECT_EQ(created, 2);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Pairing storage backend changed at runtime "
                                                     "(keyring_enabled: true -> false), recreating storage"});
}

// When the maker throws, the storage goes on in memory and logs the error, so pairing works until
// the program ends.
TEST(PairingStorage, UnusableBackendFallsBackToMemory) {
  testing::LogCapture log("palomire_setup_lib::pairing", platform::log::Level::Error);
  PairingStorage storage([] { return false; },
                         []() -> std::unique_ptr<corvane::SideloadStorage> {
                           throw AppError::misc("Failed to get app data directory: no home");
                         });
  storage.store_rppairing("k", bytes("v"));
  // Reading the value back shows that the fallback is kept between calls. A new one for each call
  // would be empty here, and the log would hold a second message.
  EXPECT_EQ(storage.get_stored_rppairing("k"), bytes("v"));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Failed to create sideloading storage, storing pairing "
                                     "file in memory: Failed to get app data directory: no home"});
}

DeviceInfo phone(std::string version) {
  // The udid is the same for each version, so all the phones made here share one storage key and
  // differ just in whether they need a record.
  return DeviceInfo{"Phone", 1, "UDID-A", "USB", std::move(version)};
}

TEST(StoredRpPairing, HasAndDeleteOnEachStore) {
  TempFolder folder;
  for (const Backend& backend : backends(folder.path())) {
    SCOPED_TRACE(backend.name);
    // Counts how often the storage asks for the enabled flag, which shows whether the storage was
    // used at all.
    int reads = 0;
    PairingStorage storage(
        [&] {
          ++reads;
          return true;
        },
        backend.make);
    // Below 17.4 no record is needed; the storage is not asked.
    EXPECT_TRUE(has_stored_rppairing(phone("17.3.1"), storage));
    EXPECT_EQ(reads, 0);
    // From 17.4 on a record is needed, so the answer depends on the storage, which is still empty.
    EXPECT_FALSE(has_stored_rppairing(phone("17.4"), storage));
    EXPECT_FALSE(has_stored_rppairing(phone("18.0"), storage));
    storage.store_rppairing(rppairing_key("UDID-A"), bytes("record"));
    EXPECT_TRUE(has_stored_rppairing(phone("17.4"), storage));

    DeviceState state;
    EXPECT_EQ(app_error_of([&] { delete_stored_rppairing(state, storage); }), AppError::no_device_selected());
    // Without a selected device the deletion fails before it reaches the storage, so the record is
    // still there.
    EXPECT_TRUE(has_stored_rppairing(phone("17.4"), storage));
    // The pairing file is left empty; deletion works from the selected phone and does not need it.
    state.replace(SelectedDevice{phone("17.4"), {}});
    delete_stored_rppairing(state, storage);
    EXPECT_FALSE(has_stored_rppairing(phone("17.4"), storage));
  }
}

TEST(ExportPairing, WritesThroughTheSaveDialog) {
  TempFolder folder;
  testing::TestApp app;
  EXPECT_EQ(app_error_of([&] { export_pairing_cmd(app.handle, app.devices()); }),
            AppError::no_device_selected());
  // The selection is checked before the dialog opens, so the user is not asked for a place when
  // there is nothing to save.
  EXPECT_TRUE(app.dialogs->saves.empty());

  app.devices().replace(SelectedDevice{phone("17.0"), bytes("<plist>pairing</plist>")});
  const fs::path target = folder.path() / "chosen.plist";
  // The old text has 38 bytes and the new one 22, so without truncation 16 old bytes would remain
  // at the end. The temporary stream closes at the end of the statement, before the export opens
  // the file.
  std::ofstream(target) << "an older, longer file that is replaced";
  app.dialogs->answer = target;
  export_pairing_cmd(app.handle, app.devices());
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<plist>pairing</plist>");
  struct stat info {};
  // The file existed with the default mode, and a mode given on opening applies just to new files.
  // The export therefore has to restrict an existing file as well.
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // the file holds private keys

  ASSERT_EQ(app.dialogs->saves.size(), 1u);
  const auto& options = app.dialogs->saves[0];
  EXPECT_EQ(options.title, "Export Pairing File");
  EXPECT_EQ(options.default_name, "pairingFile.plist");
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "Pairing File");
  EXPECT_EQ(options.filters[0].extensions, (std::vector<std::string>{"plist", "mobiledevicepairing"}));
}

TEST(ExportPairing, DismissedDialogOrUnwritableFile) {
  TempFolder folder;
  testing::TestApp app;
  app.devices().replace(SelectedDevice{phone("17.0"), bytes("x")});
  // No chosen path means the user dismissed the dialog, which is reported as a cancellation and
  // leaves no file behind.
  app.dialogs->answer = std::nullopt;
  EXPECT_EQ(app_error_of([&] { export_pairing_cmd(app.handle, app.devices()); }),
            AppError::canceled("Export"));
  EXPECT_TRUE(fs::is_empty(folder.path()));
  // The parent folder does not exist and the export does not create it, so opening the file fails.
  app.dialogs->answer = folder.path() / "missing" / "pairingFile.plist";
  const AppError error = app_error_of([&] { export_pairing_cmd(app.handle, app.devices()); });
  EXPECT_EQ(error.kind(), AppError::Kind::Filesystem);
  EXPECT_EQ(error.first(), "Failed to write pairing file");
}

}  // namespace
}  // namespace palomire
