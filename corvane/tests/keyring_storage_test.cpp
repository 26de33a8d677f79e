/*
 * Checks that texts and bytes written through KeyringStorage come back unchanged, and that a
 * failing credential store shows up as a report rooted in its CredentialError. One round-trip
 * routine runs over both an in-memory store and the keyring of a session, so the two are held to
 * the same behaviour. The in-memory test keeps its own handle on the store and reads entries from
 * beneath the wrapper. The failure test sends the five storage operations through one helper that
 * examines the root of the report.
 */
#include "corvane/util/keyring_storage.hpp"

#include <functional>
#include <typeindex>

#include <gtest/gtest.h>

#include "platform/credentials/in_memory_store.hpp"
#include "platform/credentials/tests/private_session.hpp"
#include "platform/report/report.hpp"

namespace {

using platform::credentials::CredentialError;
using platform::report::Report;

// Holds 0x00 and 0xFF, so code that passed the key along as a C string would cut it after two
// bytes, and code that required UTF-8 text would refuse it.
const std::vector<std::uint8_t> kKey{0x30, 0x82, 0x00, 0x01, 0xFF};

// The texts, bytes and absences every backing store must give through KeyringStorage.
void check_round_trips(corvane::KeyringStorage& storage) {
  // An absent entry is an ordinary answer: reading gives nullopt and removing does nothing, and
  // none of them throws.
  EXPECT_EQ(storage.retrieve("never-written"), std::nullopt);
  EXPECT_EQ(storage.retrieve_data("never-written"), std::nullopt);
  EXPECT_NO_THROW(storage.remove("never-written"));

  storage.store("anisette_state", "state text");
  EXPECT_EQ(storage.retrieve("anisette_state"), "state text");
  storage.store_data("0123abcd/key", kKey);
  EXPECT_EQ(storage.retrieve_data("0123abcd/key"), kKey);

  // The same remove serves text and byte entries. It also clears both names from a store that
  // outlives the test.
  storage.remove("anisette_state");
  storage.remove("0123abcd/key");
  EXPECT_EQ(storage.retrieve("anisette_state"), std::nullopt);
  EXPECT_EQ(storage.retrieve_data("0123abcd/key"), std::nullopt);
}

TEST(KeyringStorage, KeepsEachKeyAsOneEntryUnderItsName) {
  auto store = std::make_shared<platform::credentials::InMemoryStore>();
  corvane::KeyringStorage storage("palomire-setup", store);
  check_round_trips(storage);
  storage.store("rppairing1.1_file_UDID", "record");
  // Reading past the wrapper shows that the storage name becomes the service and the key becomes
  // the user, both unaltered.
  EXPECT_EQ(store->get_password("palomire-setup", "rppairing1.1_file_UDID"), "record");
  storage.store_data("host_label_x", kKey);
  EXPECT_EQ(store->get_secret("palomire-setup", "host_label_x"), kKey);
}

// A store that refuses everything, as a locked or missing credential store does.
class RefusingStore final : public platform::credentials::CredentialStore {
 public:
  // Being noreturn lets the overrides that must give a value end in this call without a return
  // statement.
  [[noreturn]] static void refuse() {
    throw CredentialError(CredentialError::Kind::NoStorageAccess, "refused");
  }
  std::optional<std::string> get_password(std::string_view, std::string_view) override { refuse(); }
  void set_password(std::string_view, std::string_view, std::string_view) override { refuse(); }
  std::optional<std::vector<std::uint8_t>> get_secret(std::string_view, std::string_view) override {
    refuse();
  }
  void set_secret(std::string_view, std::string_view, std::span<const std::uint8_t>) override { refuse(); }
  bool delete_entry(std::string_view, std::string_view) override { refuse(); }
};

void expect_credential_root(const std::function<void()>& action, CredentialError::Kind kind) {
  try {
    action();
    ADD_FAILURE() << "no report";
  } catch (const Report& report) {
    // The type is asserted first because find is dereferenced below. A root without children shows
    // that the credential error is the deepest cause and not a wrapper around another one.
    ASSERT_EQ(report.root().context->type(), std::type_index(typeid(CredentialError)));
    EXPECT_TRUE(report.root().children.empty());
    EXPECT_EQ(report.find<CredentialError>()->kind(), kind);
  }
}

TEST(KeyringStorage, CredentialStoreFailuresAreTheReportsRoot) {
  corvane::KeyringStorage refused("palomire-setup", std::make_shared<RefusingStore>());
  // Construction with an empty name must succeed, since it happens outside the checked calls. The
  // Invalid error is due at each operation.
  corvane::KeyringStorage unnamed("", std::make_shared<platform::credentials::InMemoryStore>());
  const std::pair<corvane::KeyringStorage*, CredentialError::Kind> storages[] = {
      {&refused, CredentialError::Kind::NoStorageAccess}, {&unnamed, CredentialError::Kind::Invalid}};
  for (const auto& [storage, kind] : storages) {
    SCOPED_TRACE(storage->name());
    expect_credential_root([&] { storage->store("k", "v"); }, kind);
    expect_credential_root([&] { storage->retrieve("k"); }, kind);
    expect_credential_root([&] { storage->store_data("k", kKey); }, kind);
    expect_credential_root([&] { storage->retrieve_data("k"); }, kind);
    expect_credential_root([&] { storage->remove("k"); }, kind);
  }
}

TEST(KeyringStorage, WorksOnARealKeyring) {
  try {
    platform::credentials::testing::process_keyring_session();
  } catch (const std::exception& error) {
    // FAIL returns from the test, so the storage below is not built when the session cannot be
    // started.
    FAIL() << error.what();
  }
  corvane::KeyringStorage storage("palomire-storage-test");
  check_round_trips(storage);
}

}  // namespace
