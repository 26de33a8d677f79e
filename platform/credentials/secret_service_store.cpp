/*
 * Stores credentials as Secret Service items through libsecret, one operation at a time under the
 * store's mutex. An operation checks its names, takes the mutex, starts a Call that limits the
 * time, and asks service() for a connected session before it issues the libsecret request. The
 * text and byte forms of an entry are separate items that differ in their kind attribute, so a
 * write stores one and then clears the other. Failed requests go through Call::error, which sorts
 * them into CredentialError kinds; a NoStorageAccess from a request also drops the session, so the
 * next operation connects anew.
 */
#include "platform/credentials/secret_service_store.hpp"

#include <condition_variable>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/text/utf8.hpp"

namespace platform::credentials {

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
// Values of the kind attribute. store() compares kinds by pointer, so callers pass these constants
// and not equal strings of their own.
constexpr const char* kKindText = "text";
constexpr const char* kKindBytes = "bytes";

// xdg:schema carries this name, so lookups and clears only ever see our own entries.
const SecretSchema kSchema = {
    "com.venrick.palomire.setup.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The strings stay owned by the caller for as long as the table lives.
Attributes attributes(const std::string& service, const std::string& user, const char* kind) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  // Without a kind the query matches both forms of the entry, which delete_entry relies on.
  if (kind != nullptr) g_hash_table_insert(table.get(), const_cast<char*>("kind"), const_cast<char*>(kind));
  return table;
}

CredentialError no_access(const std::string& message) {
  return CredentialError(CredentialError::Kind::NoStorageAccess, message);
}

// Calls one method of the bus daemon itself and returns its reply, or null with `error` set.
// Floating `arguments` are consumed by the call, and a reply whose type differs from `reply`
// counts as a failure. The -1 selects GDBus's default time limit; the Call's cancellable can end
// the wait earlier.
VariantPtr bus_call(GDBusConnection* bus, const char* method, GVariant* arguments, const char* reply,
                    GCancellable* cancellable, GError** error) {
  return VariantPtr(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, arguments,
                                                G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                                                cancellable, error));
}

// False has two meanings, told apart by `error`: set when the bus could not be asked, unset when
// the name is not among those it can start.
bool bus_can_start_secret_service(GDBusConnection* bus, GCancellable* cancellable, GError** error) {
  const VariantPtr names = bus_call(bus, "ListActivatableNames", nullptr, "(as)", cancellable, error);
  if (!names) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) found = g_strcmp0(name, kSecretsBusName) == 0;
  g_variant_iter_free(iter);
  return found;
}

// A running Secret Service counts, and so does one the bus starts on demand (D-Bus activation, as
// desktop sessions start gnome-keyring): it is started here, within the call's time limit. Only a
// bus that has none and cannot start one is without a Secret Service.
bool bus_has_secret_service(GDBusConnection* bus, GCancellable* cancellable, GError** error) {
  const VariantPtr owned =
      bus_call(bus, "NameHasOwner", g_variant_new("(s)", kSecretsBusName), "(b)", cancellable, error);
  if (!owned) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return true;
  if (!bus_can_start_secret_service(bus, cancellable, error)) return false;
  // The daemon replies once the service owns its name and sends an error if the start fails, so a
  // reply of either code, started or already running, is enough.
  const VariantPtr started = bus_call(bus, "StartServiceByName", g_variant_new("(su)", kSecretsBusName, 0u),
                                      "(u)", cancellable, error);
  return started != nullptr;
}

}  // namespace

// What one successful connection yields. The service is declared after the bus and is therefore
// released before it.
struct SecretServiceStore::Session {
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<SecretService> service;
};

// One bounded call: a watchdog cancels the call's GCancellable when the time is up.
class SecretServiceStore::Call {
 public:
  // Starts the clock at once. The wait's predicate is constantly false, so the wait ends when the
  // time is up or a stop is requested, and stop_requested() tells the two apart. With a 300 ms
  // limit, a request still pending after 300 ms is cancelled; a Call destroyed after 5 ms leaves
  // the cancellable alone.
  explicit Call(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), watchdog_([this, timeout](const std::stop_token& stop) {
          std::unique_lock lock(mutex_);
          if (!woken_.wait_for(lock, stop, timeout, [] { return false; })) {
            if (!stop.stop_requested()) {
              // Set under mutex_ and before the cancel, so error() sees it by the time the
              // cancelled request returns.
              timed_out_ = true;
              g_cancellable_cancel(cancellable_.get());
            }
          }
        }) {}
  ~Call() {
    // The stop wakes the wait through its token, so a finished call does not sit out the rest of
    // the limit. Joining here ends the watchdog while the members it uses still exist.
    watchdog_.request_stop();
    watchdog_.join();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The CredentialError for a failed libsecret or D-Bus call.
  CredentialError error(GError* raw, std::string_view doing) {
    // Takes ownership of `raw`, which may be null.
    GErrorPtr error(raw);
    const std::string detail = std::string(doing) + ": " + (error ? error->message : "unknown error");
    {
      // Checked before the error's own code: a timeout otherwise looks like a plain cancellation,
      // and the caller should hear about the time limit instead.
      std::lock_guard lock(mutex_);
      if (timed_out_) return no_access(std::string(doing) + ": the Secret Service did not answer in time");
    }
    if (!error) return CredentialError(CredentialError::Kind::PlatformFailure, detail);
    // Errors that mean the service is out of reach or locked become NoStorageAccess, the whole
    // D-Bus error domain included. Other codes become PlatformFailure, for example the
    // G_IO_ERROR_INVALID_ARGUMENT that GDBus gives for a reply of the wrong type.
    const bool unreachable = error->domain == G_DBUS_ERROR ||
                             g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                             g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                             g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                             g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
                             g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
                             g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED) ||
                             g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                             g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
                             g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED);
    return CredentialError(
        unreachable ? CredentialError::Kind::NoStorageAccess : CredentialError::Kind::PlatformFailure,
        detail);
  }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable_any woken_;
  bool timed_out_ = false;
  // Declared last: members are built in order, so the thread starts when the mutex, the condition
  // variable and the flag are ready.
  std::jthread watchdog_;
};

namespace {

// A connection of our own, only to ask whether the bus has a Secret Service.
GObjectPtr<GDBusConnection> connect_bus(const char* address, GCancellable* cancellable, GError** error) {
  // Opens a separate connection instead of the shared one. The message-bus flag makes GDBus send
  // the Hello that a bus daemon expects first.
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, error));
  if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

// Defined here because Session is incomplete in the header and unique_ptr needs the whole type to
// delete it.
SecretServiceStore::~SecretServiceStore() = default;

SecretService* SecretServiceStore::service(Call& call) {
  if (session_ && !g_dbus_connection_is_closed(session_->bus.get())) return session_->service.get();
  session_.reset();
  // Without an address GLib would try to launch a bus; refuse instead.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0')
    throw no_access("no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set");
  GError* raw = nullptr;
  const auto probe = connect_bus(address, call.cancellable(), &raw);
  if (!probe) throw call.error(raw, "cannot connect to the D-Bus session bus");
  if (!bus_has_secret_service(probe.get(), call.cancellable(), &raw)) {
    if (raw != nullptr) throw call.error(raw, "cannot reach or start the Secret Service on the session bus");
    throw no_access("no Secret Service on the D-Bus session bus");
  }
  // libsecret only works over GLib's shared session connection. That connection would end the
  // process when the bus goes away, and it never reconnects, so a closed one means no access.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, call.cancellable(), &raw));
  if (!bus) throw call.error(raw, "cannot connect to the D-Bus session bus");
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  // The shared connection may date from an earlier bus address. The GUID identifies the bus
  // server, so a mismatch with the probe shows that libsecret would talk to another bus than the
  // one just checked.
  if (g_dbus_connection_is_closed(bus.get()) ||
      g_strcmp0(g_dbus_connection_get_guid(bus.get()), g_dbus_connection_get_guid(probe.get())) != 0)
    throw no_access("the D-Bus session bus this process first used has gone away");
  GObjectPtr<SecretService> service(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, call.cancellable(), &raw));
  if (!service) throw call.error(raw, "cannot open the Secret Service");
  // Assigned last, so a failure in the steps above leaves no half-built session.
  session_ = std::make_unique<Session>(Session{std::move(bus), std::move(service)});
  return session_->service.get();
}

std::optional<std::vector<std::uint8_t>> SecretServiceStore::lookup(std::string_view service_name,
                                                                    std::string_view user, const char* kind) {
  check_entry_name(service_name, "service");
  check_entry_name(user, "user");
  // libsecret needs terminated strings, which a string_view does not promise; the copies also
  // outlive the attribute table that points into them.
  const std::string service_text(service_name), user_text(user);
  std::lock_guard guard(mutex_);
  // Created after the lock, so waiting for another thread's operation does not use up this one's
  // time.
  Call call(timeout_);
  SecretService* secrets = service(call);
  const Attributes query = attributes(service_text, user_text, kind);
  GError* raw = nullptr;
  SecretValuePtr value(secret_service_lookup_sync(secrets, &kSchema, query.get(), call.cancellable(), &raw));
  // A null value alone does not mean failure, as libsecret also returns null for no match; the
  // error pointer decides.
  if (raw != nullptr) {
    const CredentialError error = call.error(raw, "cannot read from the Secret Service");
    // Lost access, a timeout included, drops the session, while a PlatformFailure keeps it.
    // `secrets` is borrowed from the session and must not be used after the reset.
    if (error.kind() == CredentialError::Kind::NoStorageAccess) session_.reset();
    throw error;
  }
  if (!value) return std::nullopt;
  gsize length = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
  return std::vector<std::uint8_t>(data, data + length);
}

void SecretServiceStore::store(std::string_view service_name, std::string_view user, const char* kind,
                               std::span<const std::uint8_t> value) {
  check_entry_name(service_name, "service");
  check_entry_name(user, "user");
  const std::string service_text(service_name), user_text(user);
  const bool text = kind == kKindText;
  std::lock_guard guard(mutex_);
  Call call(timeout_);
  SecretService* secrets = service(call);
  const std::string label = user_text + " (" + service_text + ")";
  SecretValuePtr secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()),
                                         text ? "text/plain" : "application/octet-stream"));
  GError* raw = nullptr;
  const Attributes entry = attributes(service_text, user_text, kind);
  bool stored = secret_service_store_sync(secrets, &kSchema, entry.get(), nullptr, label.c_str(),
                                          secret.get(), call.cancellable(), &raw);
  // One value per entry: the other form's earlier value goes.
  if (stored) {
    // Runs after the write has succeeded, so a failed write leaves the other form untouched.
    // Writing bytes over a text stores the bytes item first, then clears the text item.
    const Attributes other = attributes(service_text, user_text, text ? kKindBytes : kKindText);
    secret_service_clear_sync(secrets, &kSchema, other.get(), call.cancellable(), &raw);
    // The clear's return value is ignored, since false also means there was nothing to clear; an
    // error is what counts.
    stored = raw == nullptr;
  }
  if (!stored) {
    const CredentialError error = call.error(raw, "cannot write to the Secret Service");
    if (error.kind() == CredentialError::Kind::NoStorageAccess) session_.reset();
    throw error;
  }
}

std::optional<std::string> SecretServiceStore::get_password(std::string_view service_name,
                                                            std::string_view user) {
  auto bytes = lookup(service_name, user, kKindText);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!platform::text::valid_utf8(text))
    throw CredentialError(CredentialError::Kind::BadEncoding, "stored password is not UTF-8");
  return text;
}

void SecretServiceStore::set_password(std::string_view service_name, std::string_view user,
                                      std::string_view password) {
  store(service_name, user, kKindText,
        std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

std::optional<std::vector<std::uint8_t>> SecretServiceStore::get_secret(std::string_view service_name,
                                                                        std::string_view user) {
  return lookup(service_name, user, kKindBytes);
}

void SecretServiceStore::set_secret(std::string_view service_name, std::string_view user,
                                    std::span<const std::uint8_t> secret) {
  store(service_name, user, kKindBytes, secret);
}

bool SecretServiceStore::delete_entry(std::string_view service_name, std::string_view user) {
  check_entry_name(service_name, "service");
  check_entry_name(user, "user");
  const std::string service_text(service_name), user_text(user);
  std::lock_guard guard(mutex_);
  Call call(timeout_);
  SecretService* secrets = service(call);
  const Attributes entry = attributes(service_text, user_text, nullptr);
  GError* raw = nullptr;
  const bool removed = secret_service_clear_sync(secrets, &kSchema, entry.get(), call.cancellable(), &raw);
  // `removed` is false both on failure and when nothing matched, so the error is looked at first.
  if (raw != nullptr) {
    const CredentialError error = call.error(raw, "cannot delete from the Secret Service");
    if (error.kind() == CredentialError::Kind::NoStorageAccess) session_.reset();
    throw error;
  }
  return removed;
}

std::shared_ptr<CredentialStore> default_store() {
  // Built on the first call, with C++ guarding the initialisation between threads; connecting
  // waits until the first operation.
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace platform::credentials
