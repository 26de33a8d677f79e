/*
 * Runs one shared behaviour check, check_store_contract, against the in-memory store and against
 * SecretServiceStore on a keyring, then tests what concerns the Secret Service alone. The keyring
 * tests add new connections, threads and foreign entries. The others vary the bus, from no address
 * to a service that starts on demand or does not answer, and expect either a working store or
 * NoStorageAccess, not a hang or a dead process. Cases that need fresh GLib state run as death
 * tests, because GLib shares one session connection per process.
 */
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/credentials/in_memory_store.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "platform/credentials/tests/private_session.hpp"

namespace {

using platform::credentials::CredentialError;
using platform::credentials::CredentialStore;
using platform::credentials::InMemoryStore;
using platform::credentials::SecretServiceStore;
using platform::credentials::testing::PrivateSession;
using platform::credentials::testing::ScopedEnv;

// Holds zero bytes and 0xFF, so a store that treated secrets as C strings or as UTF-8 text would
// not return it whole.
const std::vector<std::uint8_t> kBinary{0x00, 0xFF, 0x10, 0x00, 0x80, 'k', 'e', 'y'};

// Returns the kind of the CredentialError that `action` throws, or nullopt when it throws nothing.
// `message` is written only in the first case; other exceptions pass through and fail the test.
std::optional<CredentialError::Kind> failure_of(const std::function<void()>& action,
                                                std::string* message = nullptr) {
  try {
    action();
  } catch (const CredentialError& error) {
    if (message) *message = error.what();
    return error.kind();
  }
  return std::nullopt;
}

// The behaviour every store shares, run against the in-memory store and a real gnome-keyring.
void check_store_contract(CredentialStore& store) {
  {
    SCOPED_TRACE("missing entry");
    EXPECT_EQ(store.get_password("palomire-test", "nobody"), std::nullopt);
    EXPECT_EQ(store.get_secret("palomire-test", "nobody"), std::nullopt);
    EXPECT_FALSE(store.delete_entry("palomire-test", "nobody"));
  }
  {
    SCOPED_TRACE("text round trip, replaced, deleted");
    store.set_password("palomire-test", "user@example.com", "first");
    // The second write goes to the same entry and holds two- and three-byte UTF-8 characters, so
    // the read checks both the replacement and the encoding.
    store.set_password("palomire-test", "user@example.com", "p\xC3\xA4ss w\xE2\x82\xAC rd");
    EXPECT_EQ(store.get_password("palomire-test", "user@example.com"), "p\xC3\xA4ss w\xE2\x82\xAC rd");
    EXPECT_EQ(store.get_secret("palomire-test", "user@example.com"), std::nullopt);
    EXPECT_TRUE(store.delete_entry("palomire-test", "user@example.com"));
    EXPECT_EQ(store.get_password("palomire-test", "user@example.com"), std::nullopt);
    EXPECT_FALSE(store.delete_entry("palomire-test", "user@example.com"));
  }
  {
    SCOPED_TRACE("bytes replace text, text replaces bytes");
    store.set_password("palomire-test", "abc/key", "text");
    // Each write switches the form. After it the new form reads back and the old one is gone,
    // which for SecretServiceStore means the item of the other kind was cleared.
    store.set_secret("palomire-test", "abc/key", kBinary);
    EXPECT_EQ(store.get_secret("palomire-test", "abc/key"), kBinary);
    EXPECT_EQ(store.get_password("palomire-test", "abc/key"), std::nullopt);
    store.set_password("palomire-test", "abc/key", "text again");
    EXPECT_EQ(store.get_secret("palomire-test", "abc/key"), std::nullopt);
    EXPECT_EQ(store.get_password("palomire-test", "abc/key"), "text again");
    EXPECT_TRUE(store.delete_entry("palomire-test", "abc/key"));
    EXPECT_EQ(store.get_password("palomire-test", "abc/key"), std::nullopt);
  }
  {
    SCOPED_TRACE("service and user both name the entry");
    // The first entry gets two neighbours, one sharing its user and one its service; deleting the
    // first must spare both.
    store.set_password("palomire-one", "same-user", "one");
    store.set_password("palomire-two", "same-user", "two");
    store.set_password("palomire-one", "other-user", "three");
    EXPECT_EQ(store.get_password("palomire-one", "same-user"), "one");
    EXPECT_EQ(store.get_password("palomire-two", "same-user"), "two");
    EXPECT_TRUE(store.delete_entry("palomire-one", "same-user"));
    EXPECT_EQ(store.get_password("palomire-two", "same-user"), "two");
    EXPECT_EQ(store.get_password("palomire-one", "other-user"), "three");
  }
  {
    SCOPED_TRACE("empty values are values");
    // An empty secret must come back as an empty vector and not as nullopt, which would mean no
    // entry.
    store.set_secret("palomire-test", "empty", {});
    EXPECT_EQ(store.get_secret("palomire-test", "empty"), std::vector<std::uint8_t>{});
  }
  // Each pair has one bad name: empty, holding a NUL, or not UTF-8. The explicit length 3 keeps
  // the NUL in the third pair, where a plain literal would end after "a". 0xFF occurs in no UTF-8
  // text, and C0 AF is an overlong form of "/", which a lax decoder would accept.
  const std::pair<std::string, std::string> refused[] = {{"", "user"},
                                                         {"service", ""},
                                                         {"service", std::string("a\0b", 3)},
                                                         {"bad\xFF", "user"},
                                                         {"service", "\xC0\xAF"}};
  for (const auto& [service, user] : refused) {
    SCOPED_TRACE("refused name: " + service + "/" + user);
    EXPECT_EQ(failure_of([&] { store.set_password(service, user, "x"); }), CredentialError::Kind::Invalid);
    EXPECT_EQ(failure_of([&] { store.get_secret(service, user); }), CredentialError::Kind::Invalid);
    EXPECT_EQ(failure_of([&] { store.delete_entry(service, user); }), CredentialError::Kind::Invalid);
  }
}

TEST(InMemoryStore, KeepsTheStoreContract) {
  InMemoryStore store;
  check_store_contract(store);
}

// Asks for the process's keyring session before each test. An exception from it becomes a fatal
// failure in SetUp, after which GoogleTest skips the test body, so no test runs against a missing
// keyring.
class SecretServiceStoreOnKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      platform::credentials::testing::process_keyring_session();
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
  }
};

TEST_F(SecretServiceStoreOnKeyring, KeepsTheStoreContract) {
  SecretServiceStore store;
  check_store_contract(store);
}

TEST_F(SecretServiceStoreOnKeyring, EntriesAreSeenByANewConnection) {
  // Each line uses a temporary store that has no session yet, so the value must come from the
  // service and not from the object that wrote it.
  SecretServiceStore{}.set_secret("palomire-test", "persisted", kBinary);
  EXPECT_EQ(SecretServiceStore{}.get_secret("palomire-test", "persisted"), kBinary);
  EXPECT_TRUE(SecretServiceStore{}.delete_entry("palomire-test", "persisted"));
}

TEST_F(SecretServiceStoreOnKeyring, ServesSeveralThreadsAtOnce) {
  SecretServiceStore store;
  std::vector<std::thread> threads;
  // One counter per thread, so the threads write to separate elements and need no lock. Three
  // rounds and one delete give 4: thread 1 writes and reads back thread-1/0, thread-1/1 and
  // thread-1/2, then deletes its entry.
  std::vector<int> correct(4, 0);
  for (int index = 0; index < 4; ++index) {
    threads.emplace_back([&store, &correct, index] {
      const std::string user = "thread-" + std::to_string(index);
      // An exception leaving a thread function would terminate the process, so it is caught and
      // shows up as a count below 4.
      try {
        for (int round = 0; round < 3; ++round) {
          store.set_password("palomire-test", user, user + "/" + std::to_string(round));
          if (store.get_password("palomire-test", user) == user + "/" + std::to_string(round))
            ++correct[index];
        }
        if (store.delete_entry("palomire-test", user)) ++correct[index];
      } catch (const CredentialError&) {
        // Counted as missing answers below.
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(correct, std::vector<int>(4, 4));
}

TEST_F(SecretServiceStoreOnKeyring, OtherProgramsEntriesAreNeitherReadNorDeleted) {
  // Another program's item with the same service and user attributes, but not our schema.
  const std::string command =
      "printf foreign | secret-tool store --label=foreign service palomire-test user shared >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  SecretServiceStore store;
  // The foreign item matches by service and user, so a miss here shows that the schema name takes
  // part in the search.
  EXPECT_EQ(store.get_password("palomire-test", "shared"), std::nullopt);
  EXPECT_FALSE(store.delete_entry("palomire-test", "shared"));
  // With both items present, the delete must take ours and leave the other, which secret-tool then
  // still finds.
  store.set_password("palomire-test", "shared", "ours");
  EXPECT_TRUE(store.delete_entry("palomire-test", "shared"));
  EXPECT_EQ(std::system("test \"$(secret-tool lookup service palomire-test user shared)\" = foreign"), 0);
}

// Each call must fail on its own, promptly, and never because the time limit ran out.
void expect_every_call_without_access(CredentialStore& store) {
  const std::function<void()> calls[] = {
      [&] { store.get_password("palomire-setup", "vimp"); },
      [&] { store.set_password("palomire-setup", "vimp", "vimp"); },
      [&] { store.get_secret("palomire-setup", "vimp"); },
      [&] { store.set_secret("palomire-setup", "vimp", kBinary); },
      [&] { store.delete_entry("palomire-setup", "vimp"); },
  };
  for (std::size_t index = 0; index < std::size(calls); ++index) {
    SCOPED_TRACE(index);
    std::string message;
    EXPECT_EQ(failure_of(calls[index], &message), CredentialError::Kind::NoStorageAccess);
    // Call::error writes "in time" when the limit has expired, so finding it would mean the call
    // hung until the watchdog ended it.
    EXPECT_EQ(message.find("in time"), std::string::npos) << message;
  }
}

TEST(SecretServiceStoreWithoutService, NoSessionBusAddress) {
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  SecretServiceStore store;
  expect_every_call_without_access(store);
}

TEST(SecretServiceStoreWithoutService, BusAddressThatLeadsNowhere) {
  // The socket does not exist, so the probe connection fails and its error is mapped to
  // NoStorageAccess.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/palomire/bus");
  SecretServiceStore store;
  expect_every_call_without_access(store);
}

// The bus would start a Secret Service, but what it starts never takes the name: the wait for
// it is bounded, and the store is then without access.
TEST(SecretServiceStoreWithoutService, ServiceThatNeverAppearsIsNoService) {
  // An optional lets the constructor run inside the try while the session lives on to the end of
  // the test.
  std::optional<PrivateSession> session;
  try {
    session.emplace(PrivateSession::Kind::StartableService);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  SecretServiceStore store(std::chrono::seconds(1));
  EXPECT_EQ(failure_of([&] { store.get_password("palomire-setup", "vimp"); }),
            CredentialError::Kind::NoStorageAccess);
  EXPECT_EQ(failure_of([&] { store.set_password("palomire-setup", "vimp", "vimp"); }),
            CredentialError::Kind::NoStorageAccess);
  // Without this check the test would also pass on a bus that cannot start a service at all.
  EXPECT_TRUE(std::filesystem::exists(session->folder() / "started"));
}

// Desktop sessions start gnome-keyring on demand: a Secret Service that the bus can start counts
// as available. Runs in a fresh process, since libsecret keeps the first session bus it uses.
TEST(SecretServiceStoreDeathTest, ServiceStartedOnDemandIsUsed) {
  // The threadsafe style runs the test binary again for the statement, where a plain fork would
  // inherit GLib's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 when the marker was absent before the first call, the value was read
  // back, and the marker exists afterwards; together they show that using the store caused the
  // start.
  EXPECT_EXIT(
      {
        PrivateSession session(PrivateSession::Kind::ActivatableKeyring);
        const bool idle = !std::filesystem::exists(session.folder() / "started");
        SecretServiceStore store;
        store.set_password("palomire-test", "on-demand", "value");
        const bool kept = store.get_password("palomire-test", "on-demand") == "value";
        const bool started = std::filesystem::exists(session.folder() / "started");
        std::exit(idle && kept && started ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceStoreWithoutService, BusWithoutSecretService) {
  std::optional<PrivateSession> session;
  try {
    session.emplace(PrivateSession::Kind::BareBus);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  // Connecting should succeed here, so the refusal has to come from the bus's own answers about
  // the service name.
  SecretServiceStore store;
  expect_every_call_without_access(store);
}

// GLib's shared session connection ends the process when its bus closes, unless told otherwise.
// Runs in a fresh process, whose first bus is the one that goes away.
TEST(SecretServiceStoreDeathTest, BusGoingAwayFailsCallsWithoutEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner block ends the session while `store` still holds its connection. `after` covers that
  // store and `fresh` one that has not connected before; both must report no access. The
  // main-context loop runs before the verdict, so a close handler that ends the process would do
  // so there and spoil the expected exit code 0.
  EXPECT_EXIT(
      {
        SecretServiceStore store;
        {
          PrivateSession session(PrivateSession::Kind::Keyring);
          store.set_password("palomire-test", "gone", "x");
        }
        const auto after = failure_of([&] { store.get_password("palomire-test", "gone"); });
        const auto fresh = failure_of([&] { SecretServiceStore{}.get_password("palomire-test", "gone"); });
        // Deliver whatever the closed connection queued, the exit-on-close handler included.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        const bool refused = after == CredentialError::Kind::NoStorageAccess &&
                             fresh == CredentialError::Kind::NoStorageAccess;
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A Secret Service that takes every call and never answers, as a hung keyring would.
void serve_silently(GDBusConnection* bus) {
  static const char* const kXml =
      "<node><interface name='org.freedesktop.Secret.Service'>"
      "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
      "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
      "<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
      "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
      "</interface></node>";
  // The handler takes a reference to the invocation and returns without a result, so the caller
  // gets neither a reply nor an error.
  static const GDBusInterfaceVTable kVtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* invocation, gpointer) { g_object_ref(invocation); },
      nullptr,
      nullptr,
      {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // GDBus delivers an object's method calls in the context that was thread-default at
  // registration. A private one lets a separate thread serve them while the test's thread is
  // blocked in the store's synchronous call.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", node->interfaces[0], &kVtable, nullptr,
                                    nullptr, nullptr);
  g_main_context_pop_thread_default(context);
  // The loop has no end and the thread is detached; it goes away with the process, which suits the
  // death test that calls this.
  std::thread([context] {
    for (;;) g_main_context_iteration(context, TRUE);
  }).detach();
  // Requested after the object is registered, so no caller can find the name and miss the object.
  g_variant_unref(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
}

TEST(SecretServiceStoreDeathTest, ServiceThatNeverAnswersFailsAtTheTimeLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means the helper connection failed, 1 a wrong outcome and 0 success. The name has
  // an owner on this bus, so service() gets past its check and the wait happens in a libsecret
  // request, which the 300 ms limit cancels. The message is printed because EXPECT_EXIT matches
  // its pattern against the child's stderr.
  EXPECT_EXIT(
      {
        PrivateSession session(PrivateSession::Kind::BareBus);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            session.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus == nullptr) std::exit(2);
        serve_silently(bus);
        SecretServiceStore store(std::chrono::milliseconds(300));
        std::string message;
        const auto failure = failure_of([&] { store.get_password("palomire-test", "hung"); }, &message);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::exit(failure == CredentialError::Kind::NoStorageAccess &&
                          message.find("in time") != std::string::npos
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "did not answer in time");
}

}  // namespace
