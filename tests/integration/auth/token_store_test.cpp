// The token store against a real Secret Service: a gnome-keyring daemon (tests/keyring/with_keyring.sh),
// the same daemon with its keyring locked, a bus without any Secret Service, one whose Secret Service
// never answers, and no bus at all. Each suite runs in a process and bus of its own (CMakeLists.txt).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "auth/session_at_start.hpp"
#include "auth/token_store.hpp"
#include "deadline.hpp"
#include "host/core/thread_check.hpp"
#include "host/keychain.hpp"
#include "host/secret/item_schema.hpp"
#include "host/thread_pool.hpp"
#include "integration/session_bus.hpp"
#include "packaged/build_settings.hpp"

namespace {

using quibel::auth::TokenStore;

using host::secret::kItemSchema;

// This build's service, and the product build's.
const std::string kService(quibel::packaged::build::kKeychainService);
const std::string kProductService(quibel::packaged::build::kIdentifier);

// The store as the assembly makes it: over the Secret Service of this session bus.
const TokenStore& store() {
  static const TokenStore shell_store(host::secret_service_keychain());
  return shell_store;
}

void plant(const char* account, const std::string& bytes, const std::string& service = kService) {
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  GError* error = nullptr;
  secret_password_store_binary_sync(&kItemSchema, SECRET_COLLECTION_DEFAULT, "planted", value, nullptr, &error, "service",
                                    service.c_str(), "account", account, nullptr);
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
}

std::optional<std::string> raw_item(const char* account, const std::string& service = kService) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&kItemSchema, nullptr, &error, "service", service.c_str(),
                                                          "account", account, nullptr);
  EXPECT_EQ(error, nullptr);
  if (value == nullptr) return std::nullopt;
  gsize n = 0;
  const gchar* bytes = secret_value_get(value, &n);
  std::string out(bytes, n);
  secret_value_unref(value);
  return out;
}

struct Item {
  const char* account;
  TokenStore::Value (TokenStore::*read)() const;
  TokenStore::Done (TokenStore::*write)(const std::string&) const;
  TokenStore::Done (TokenStore::*remove)() const;

  TokenStore::Value get(const TokenStore& s = store()) const { return (s.*read)(); }
  TokenStore::Done set(const std::string& v, const TokenStore& s = store()) const { return (s.*write)(v); }
  TokenStore::Done clear(const TokenStore& s = store()) const { return (s.*remove)(); }
};
const Item kAll[] = {
    {"access_token", &TokenStore::get_access_token, &TokenStore::set_access_token, &TokenStore::clear_access_token},
    {"session_token", &TokenStore::get_session_token, &TokenStore::set_session_token, &TokenStore::clear_session_token},
    {"workspace_slug", &TokenStore::get_workspace_slug, &TokenStore::set_workspace_slug,
     &TokenStore::clear_workspace_slug},
};

std::string error_of(const TokenStore::Value& r) { return r ? "no error" : r.error().text(); }
std::string error_of(const TokenStore::Done& r) { return r ? "no error" : r.error().text(); }

TEST(Keyring, ValuesRoundTripByteForByteInTheirOwnItems) {
  const std::string values[] = {"tok-123", "  blanks around \t", "", "quote \" backslash \\ é 😀", std::string("nul\0in", 6)};
  for (const auto& item : kAll) {
    SCOPED_TRACE(item.account);
    auto before = item.get();
    ASSERT_TRUE(before) << error_of(before);
    EXPECT_EQ(*before, std::nullopt);
    for (const auto& v : values) {
      ASSERT_TRUE(item.set(v));
      auto got = item.get();
      ASSERT_TRUE(got) << error_of(got);
      EXPECT_EQ(*got, v);
      // The item is the one named after the value: this build's service, this account.
      EXPECT_EQ(raw_item(item.account), v);
    }
  }
}

TEST(Keyring, ClearingRemovesOnlyItsItemAndSucceedsTwice) {
  for (const auto& item : kAll) ASSERT_TRUE(item.set(std::string("value of ") + item.account));
  for (const auto& item : kAll) {
    SCOPED_TRACE(item.account);
    auto first = item.clear();
    EXPECT_TRUE(first) << error_of(first);
    auto second = item.clear();
    EXPECT_TRUE(second) << error_of(second);
    auto got = item.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
    for (const auto& other : kAll) {
      if (&other > &item) {
        EXPECT_EQ(*other.get(), std::string("value of ") + other.account);
      }
    }
  }
}

TEST(Keyring, AnItemThatIsNotUtf8FailsToRead) {
  plant("workspace_slug", "\xff\xfe slug");
  auto got = store().get_workspace_slug();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "keyring: Data is not UTF-8 encoded");
  EXPECT_EQ(got.error().debug(), "Keyring(Data is not UTF-8 encoded)");
  // Overwriting and clearing still work on it.
  ASSERT_TRUE(store().set_workspace_slug("acme"));
  EXPECT_EQ(*store().get_workspace_slug(), "acme");
  EXPECT_TRUE(store().clear_workspace_slug());
}

// A development build's tokens are the dev service's: it never reads a product build's items, nor
// writes or deletes them, in the same keyring.
TEST(Keyring, ADevelopmentBuildsItemsNeverMeetAProductBuilds) {
  EXPECT_EQ(kService, quibel::packaged::build::kDevBuild ? kProductService + ".dev" : kProductService);
  if (!quibel::packaged::build::kDevBuild) return;  // a product build's items are the product's own
  for (const auto& item : kAll) {
    SCOPED_TRACE(item.account);
    plant(item.account, "product value", kProductService);
    auto got = item.get();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(*got, std::nullopt);
    ASSERT_TRUE(item.set("development value"));
    EXPECT_EQ(raw_item(item.account), "development value");
    EXPECT_EQ(raw_item(item.account, kProductService), "product value");
    ASSERT_TRUE(item.clear());
    EXPECT_EQ(raw_item(item.account, kProductService), "product value");
  }
  for (const auto& item : kAll) {
    GError* error = nullptr;
    secret_password_clear_sync(&kItemSchema, nullptr, &error, "service", kProductService.c_str(), "account",
                               item.account, nullptr);
    EXPECT_EQ(error, nullptr);
  }
}

// The calls made to the Secret Service's interfaces on the session bus, counted by method from a
// connection of the test's own made a monitor of the bus.
class SecretServiceCalls {
 public:
  SecretServiceCalls() : monitor_(new_connection()), sender_(new_connection()) {
    filter_ = g_dbus_connection_add_filter(monitor_, on_message, this, nullptr);
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Service'",
                            "type='method_call',interface='org.freedesktop.Secret.Collection'",
                            "type='method_call',interface='org.freedesktop.Secret.Item'",
                            "type='method_call',interface='org.freedesktop.Secret.Session'",
                            "type='signal',interface='ai.quibel.Test'", nullptr};
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(quibel::test::deadline().count()), nullptr, &error);
    if (reply == nullptr) throw std::runtime_error(std::string("BecomeMonitor: ") + error->message);
    g_variant_unref(reply);
  }
  ~SecretServiceCalls() {
    g_dbus_connection_remove_filter(monitor_, filter_);
    g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
    g_object_unref(monitor_);
    g_object_unref(sender_);
  }
  SecretServiceCalls(const SecretServiceCalls&) = delete;
  SecretServiceCalls& operator=(const SecretServiceCalls&) = delete;

  // The calls made until now, by method: a mark sent now reaches the monitor after all of them.
  std::map<std::string, int> counts() {
    const std::string path = "/ai/quibel/test/mark" + std::to_string(++marks_sent_);
    g_dbus_connection_emit_signal(sender_, nullptr, path.c_str(), "ai.quibel.Test", "Mark", nullptr, nullptr);
    g_dbus_connection_flush_sync(sender_, nullptr, nullptr);
    std::unique_lock lock(mutex_);
    if (!marked_.wait_for(lock, quibel::test::deadline(), [this] { return marks_seen_ == marks_sent_; })) {
      throw std::runtime_error("the monitor never saw the mark");
    }
    return counts_;
  }

 private:
  static GDBusConnection* new_connection() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) throw std::runtime_error(error->message);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (c == nullptr) throw std::runtime_error(error->message);
    return c;
  }

  // On GDBus's worker thread. A monitor must never answer, so every message it is shown is dropped
  // here, before GDBus would reply to a call it does not serve.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    const auto type = g_dbus_message_get_message_type(message);
    if (!incoming || (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL && type != G_DBUS_MESSAGE_TYPE_SIGNAL)) return message;
    auto* self = static_cast<SecretServiceCalls*>(data);
    const char* interface = g_dbus_message_get_interface(message);
    const std::string member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
    {
      std::lock_guard lock(self->mutex_);
      if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        ++self->counts_[member];
      } else if (interface != nullptr && std::string_view(interface) == "ai.quibel.Test") {
        ++self->marks_seen_;
      }
    }
    self->marked_.notify_all();
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* monitor_;
  GDBusConnection* sender_;
  guint filter_ = 0;
  int marks_sent_ = 0;  // this thread's
  std::mutex mutex_;
  std::condition_variable marked_;
  int marks_seen_ = 0;  // guarded by mutex_, as counts_
  std::map<std::string, int> counts_;
};

// The start's read, as the shell makes it: one keychain session and one lookup per item, for every
// reader of the start; calls after it reuse that session and see what was written since.
TEST(StartupRead, OneSessionAndThreeItemReadsServeEveryReaderOfTheStart) {
  plant("access_token", "at");
  plant("session_token", "rt");
  plant("workspace_slug", "acme");
  SecretServiceCalls calls;
  host::Runtime runtime(2);
  const TokenStore tokens(host::secret_service_keychain(std::chrono::seconds(10), runtime.stopping()));

  auto at_start = quibel::auth::SessionAtStart::read(runtime, tokens);
  std::promise<quibel::auth::SessionReads> tray, boot;
  at_start->then([&tray](const quibel::auth::SessionReads& reads) { tray.set_value(reads); });
  at_start->then([&boot](const quibel::auth::SessionReads& reads) { boot.set_value(reads); });
  for (auto* reader : {&tray, &boot}) {
    auto got = reader->get_future();
    ASSERT_EQ(got.wait_for(quibel::test::deadline()), std::future_status::ready);
    const auto reads = got.get();
    ASSERT_TRUE(reads.access_token && reads.session_token && reads.workspace_slug);
    EXPECT_EQ(*reads.access_token, "at");
    EXPECT_EQ(*reads.session_token, "rt");
    EXPECT_EQ(*reads.workspace_slug, "acme");
  }
  EXPECT_EQ(calls.counts(), (std::map<std::string, int>{{"OpenSession", 1}, {"ReadAlias", 1}, {"SearchItems", 3},
                                                         {"GetSecrets", 3}}));

  // A workspace switch after the start is seen by the next read, on the same session.
  ASSERT_TRUE(tokens.set_workspace_slug("beta"));
  auto slug = tokens.get_workspace_slug();
  ASSERT_TRUE(slug) << error_of(slug);
  EXPECT_EQ(*slug, "beta");
  EXPECT_EQ(calls.counts()["OpenSession"], 1);
  for (const auto& item : kAll) EXPECT_TRUE(item.clear());
}

const char* kUnavailable = "keyring: Couldn't access platform secure storage: ";

// The process that holds the Secret Service's name on the session bus; 0 when none does.
pid_t secret_service_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(quibel::test::deadline().count()), nullptr, nullptr);
  g_object_unref(bus);
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return static_cast<pid_t>(pid);
}

// Polls every 100 ms: each look asks the bus.
bool eventually(const std::function<bool()>& ready) {
  return quibel::test::eventually(ready, quibel::test::deadline(), std::chrono::milliseconds(100));
}

TEST(RestartedKeyring, ACallAfterTheDaemonRestartedReachesTheNewOne) {
  ASSERT_TRUE(store().set_access_token("kept"));  // the keychain holds a session with this daemon now
  const pid_t first = secret_service_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_TRUE(eventually([] { return secret_service_pid() == 0; }));
  // A new daemon on the same login keyring, unlocked as the test script does it.
  ASSERT_EQ(std::system("printf '%s' \"$QUIBEL_TEST_KEYRING_PASSWORD\" | "
                        "gnome-keyring-daemon --unlock --components=secrets >/dev/null"),
            0);
  ASSERT_TRUE(eventually([] { return secret_service_pid() != 0; }));

  auto got = store().get_access_token();
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ(*got, "kept");
  EXPECT_TRUE(store().clear_access_token());
  ::kill(secret_service_pid(), SIGTERM);  // the script stops only the daemon it started
}

TEST(LockedKeyring, EveryOperationReportsTheKeyringUnavailable) {
  ASSERT_TRUE(store().set_access_token("kept"));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr);
  GList objects{login, nullptr, nullptr};
  ASSERT_EQ(secret_service_lock_sync(service, &objects, nullptr, nullptr, &error), 1);
  g_object_unref(login);
  g_object_unref(service);

  const std::string expected = std::string(kUnavailable) + "the default keyring is locked";
  for (const auto& item : kAll) {
    SCOPED_TRACE(item.account);
    EXPECT_EQ(error_of(item.get()), expected);  // never "absent": the item may well be there
    EXPECT_EQ(error_of(item.set("new")), expected);
    EXPECT_EQ(error_of(item.clear()), expected);  // never success: nothing was deleted
  }
}

TEST(NoSecretService, EveryOperationReportsTheKeyringUnavailable) {
  for (const auto& item : kAll) {
    SCOPED_TRACE(item.account);
    for (const auto& text : {error_of(item.get()), error_of(item.set("v")), error_of(item.clear())}) {
      EXPECT_TRUE(text.starts_with(kUnavailable)) << text;
      EXPECT_NE(text.find("org.freedesktop.secrets"), std::string::npos) << text;
    }
  }
}

// Takes the Secret Service's name on a connection of its own and drops every call to it unanswered.
class SilentSecretService {
 public:
  SilentSecretService() : connection_(test_bus::connection_owning("org.freedesktop.secrets")) {
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
  }
  ~SilentSecretService() { g_object_unref(connection_); }

 private:
  GDBusConnection* connection_ = nullptr;
};

TEST(SilentSecretService, CallsGiveUpAtTheTimeLimit) {
  SilentSecretService silent;
  const TokenStore impatient(host::secret_service_keychain(std::chrono::milliseconds(300)));
  const std::string expected = std::string(kUnavailable) + "the Secret Service did not answer within 300 ms";
  for (const auto& item : kAll) {
    SCOPED_TRACE(item.account);
    EXPECT_EQ(error_of(item.get(impatient)), expected);
    EXPECT_EQ(error_of(item.set("v", impatient)), expected);
    EXPECT_EQ(error_of(item.clear(impatient)), expected);
  }
}

// A shell that stops gives up the calls waiting on the service at once, and makes no new ones.
TEST(SilentSecretService, CallsGiveUpWhenTheShellStops) {
  SilentSecretService silent;
  std::stop_source stopping;
  const TokenStore store(host::secret_service_keychain(std::chrono::hours(1), stopping.get_token()));
  const std::string expected = std::string(kUnavailable) + "the shell is stopping";
  std::string in_flight;
  std::thread call([&] { in_flight = error_of(kAll[0].set("v", store)); });
  stopping.request_stop();
  call.join();
  EXPECT_EQ(in_flight, expected);
  for (const auto& item : kAll) {
    SCOPED_TRACE(item.account);
    EXPECT_EQ(error_of(item.get(store)), expected);
    EXPECT_EQ(error_of(item.set("v", store)), expected);
    EXPECT_EQ(error_of(item.clear(store)), expected);
  }
}

TEST(NoBus, EveryOperationReportsTheKeyringUnavailable) {
  for (const auto& item : kAll) {
    for (const auto& text : {error_of(item.get()), error_of(item.set("v")), error_of(item.clear())}) {
      EXPECT_TRUE(text.starts_with(kUnavailable)) << text;
    }
  }
}

TEST(NoBus, AKeychainCallFromTheMainLoopsThreadStopsEveryBuildButRelease) {
  if (!host::thread_checks()) GTEST_SKIP() << "release builds check no thread rules";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // GDBus has threads of its own by now
  EXPECT_DEATH(
      {
        g_main_context_acquire(g_main_context_default());
        (void)store().get_access_token();
      },
      "keychain call on the main thread");
}

}  // namespace
