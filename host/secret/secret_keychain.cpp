// The keychain over the Secret Service, through libsecret's service API. The service API (not the
// password API) because it keeps values byte for byte, never picks libsecret's file backend, and
// lets us refuse a locked keyring before libsecret would put up an unlock prompt.
#include <libsecret/secret.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

#include "host/core/glib_ref.hpp"
#include "host/core/thread_check.hpp"
#include "host/keychain.hpp"
#include "host/secret/item_schema.hpp"

namespace host {
namespace {

using secret::kItemSchema;

using ValuePtr = RefPtr<SecretValue, secret_value_unref, secret_value_ref>;

KeychainError unavailable(std::string message) { return {KeychainError::Kind::Unavailable, std::move(message)}; }

std::string message_of(const GError* e) {
  GErrorPtr copy(g_error_copy(e));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

// Errors that mean there is no keychain to use right now rather than a keychain that failed.
bool is_unreachable(const GError* e) {
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  if (e->domain == G_IO_ERROR) {
    return e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_CLOSED ||
           e->code == G_IO_ERROR_CONNECTION_CLOSED || e->code == G_IO_ERROR_TIMED_OUT;
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN: case G_DBUS_ERROR_NAME_HAS_NO_OWNER: case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT: case G_DBUS_ERROR_TIMED_OUT: case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER: case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return true;
      default: return false;
    }
  }
  return false;
}

// One keychain operation: its async steps run on a private main context of the calling thread,
// under one deadline that cancels whatever step is pending; the shell stopping cancels it too. A
// cancelled write is one the Secret Service made whole or not at all.
class Operation {
 public:
  Operation(std::chrono::milliseconds limit, std::stop_token stop)
      : limit_(limit), context_(g_main_context_new()), cancellable_(g_cancellable_new()),
        on_stop_(std::move(stop), Stopper{this}) {
    g_main_context_push_thread_default(context_.get());
    timer_.reset(g_timeout_source_new(static_cast<guint>(limit.count())));
    g_source_set_callback(
        timer_.get(),
        [](gpointer self) -> gboolean {
          auto* op = static_cast<Operation*>(self);
          op->timed_out_ = true;
          g_cancellable_cancel(op->cancellable_.get());
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_.get(), context_.get());
  }
  ~Operation() {
    timer_.reset();
    g_main_context_pop_thread_default(context_.get());
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Starts one async step with (cancellable, callback, data) and waits for its result.
  template <class Start>
  GObjectPtr<GAsyncResult> step(Start start) {
    GAsyncResult* result = nullptr;
    start(cancellable_.get(),
          +[](GObject*, GAsyncResult* res, gpointer data) {
            *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(res));
          },
          &result);
    // A cancelled step still completes, so this ends at the deadline at the latest.
    while (result == nullptr) g_main_context_iteration(context_.get(), TRUE);
    return GObjectPtr<GAsyncResult>(result);
  }

  // Whether the operation was given up (its deadline passed, or the shell is stopping): nothing of
  // it is tried again.
  bool given_up() const { return timed_out_ || stopped_.load(); }

  // The error of a step that failed with `e`; `reaching` for the steps before the item's own.
  KeychainError error(const GError* e, bool reaching) const {
    if (stopped_.load()) return unavailable("the shell is stopping");
    if (timed_out_) {
      return unavailable("the Secret Service did not answer within " + std::to_string(limit_.count()) + " ms");
    }
    if (reaching || is_unreachable(e)) return unavailable(message_of(e));
    return {KeychainError::Kind::Failure, message_of(e)};
  }

 private:
  // Runs on the thread that asks the shell to stop.
  struct Stopper {
    Operation* op;
    void operator()() const {
      op->stopped_.store(true);
      g_cancellable_cancel(op->cancellable_.get());
    }
  };

  std::chrono::milliseconds limit_;
  GMainContextPtr context_;
  GObjectPtr<GCancellable> cancellable_;
  GSourcePtr timer_;
  bool timed_out_ = false;
  std::atomic<bool> stopped_{false};
  std::stop_callback<Stopper> on_stop_;  // last: gone before what it touches
};

constexpr const char* kSecretService = "org.freedesktop.secrets";

// Whether a signal may change what a call learnt of the default keyring: a collection was created,
// deleted or changed (locking and unlocking among the changes), a collection's Locked property
// changed, or the Secret Service got another owner. The default alias itself has no signal.
bool changes_keyring(GDBusMessage* message) {
  const std::string_view interface = g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
  const std::string_view member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
  GVariant* body = g_dbus_message_get_body(message);
  if (interface == "org.freedesktop.Secret.Service") return true;
  if (body == nullptr) return false;
  if (interface == "org.freedesktop.DBus" && member == "NameOwnerChanged" &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
    const gchar* name = nullptr;
    g_variant_get(body, "(&sss)", &name, nullptr, nullptr);
    return std::string_view(name) == kSecretService;
  }
  if (interface != "org.freedesktop.DBus.Properties" || member != "PropertiesChanged" ||
      !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) {
    return false;
  }
  const gchar* of = nullptr;
  g_variant_get_child(body, 0, "&s", &of);
  if (std::string_view(of) != "org.freedesktop.Secret.Collection") return false;
  GVariantPtr changed(g_variant_get_child_value(body, 1));
  if (GVariantPtr locked{g_variant_lookup_value(changed.get(), "Locked", nullptr)}) return true;
  GVariantPtr invalidated(g_variant_get_child_value(body, 2));
  GVariantIter names;
  g_variant_iter_init(&names, invalidated.get());
  for (const gchar* name = nullptr; g_variant_iter_next(&names, "&s", &name);) {
    if (std::string_view(name) == "Locked") return true;
  }
  return false;
}

// Follows, on the bus of the Secret Service's proxy, the signals after which what a call learnt of
// the default keyring may no longer hold, and counts them. A connection's filter runs on GDBus's
// worker thread as each message arrives, before any later answer reaches its caller: a call that
// starts after a Lock call has returned already sees the count that this Lock raised.
class KeyringWatch {
 public:
  KeyringWatch() = default;
  ~KeyringWatch() {
    if (bus_) g_dbus_connection_remove_filter(bus_.get(), filter_);
  }
  KeyringWatch(const KeyringWatch&) = delete;
  KeyringWatch& operator=(const KeyringWatch&) = delete;

  // Thread: any.
  std::uint64_t changes() const { return changes_->load(std::memory_order_acquire); }

  // Makes sure the signals of `bus` are followed: the first call on a bus asks the bus daemon for
  // them and waits until it has taken the rules.
  quibel::Result<void, KeychainError> follow(Operation& op, GDBusConnection* bus) {
    {
      std::lock_guard lock(mutex_);
      if (bus_.get() == bus && matched_) return {};
      if (bus_.get() != bus) {
        if (bus_) g_dbus_connection_remove_filter(bus_.get(), filter_);
        bus_ = GObjectPtr<GDBusConnection>::ref(bus);
        matched_ = false;
        changes_->fetch_add(1, std::memory_order_acq_rel);  // nothing learnt on another bus holds here
        auto counter = hand_over(Changes(changes_));
        filter_ = g_dbus_connection_add_filter(bus, count_changes, counter.data, counter.destroy);
      }
    }
    for (const char* rule : {"type='signal',sender='org.freedesktop.secrets',path_namespace='/org/freedesktop/secrets'",
                             "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='org.freedesktop.secrets'"}) {
      auto added = op.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                               g_variant_new("(s)", rule), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, c, cb, d);
      });
      GError* raw = nullptr;
      GVariantPtr reply(g_dbus_connection_call_finish(bus, added.get(), &raw));
      GErrorPtr error(raw);
      if (error) return quibel::err(op.error(error.get(), true));
    }
    std::lock_guard lock(mutex_);
    if (bus_.get() == bus) matched_ = true;
    return {};
  }

 private:
  using Changes = std::shared_ptr<std::atomic<std::uint64_t>>;

  static GDBusMessage* count_changes(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL && changes_keyring(message)) {
      (*static_cast<Changes*>(data))->fetch_add(1, std::memory_order_acq_rel);
    }
    return message;
  }

  Changes changes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex_;
  GObjectPtr<GDBusConnection> bus_;  // guarded by mutex_, as the two below
  guint filter_ = 0;
  bool matched_ = false;
};

class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain(std::chrono::milliseconds limit, std::stop_token stop) : limit_(limit), stop_(std::move(stop)) {}

  Read read(const std::string& service, const std::string& account) override {
    return on_item(
        service, account,
        [](SecretService* s, GHashTable* attributes, GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_lookup(s, &kItemSchema, attributes, c, cb, d);
        },
        [](SecretService* s, GAsyncResult* res, GError** error) {
          ValuePtr value(secret_service_lookup_finish(s, res, error));
          if (!value) return std::optional<std::string>();  // no such item, or the error
          gsize length = 0;
          const gchar* bytes = secret_value_get(value.get(), &length);
          return std::optional<std::string>(std::string(bytes, length));
        });
  }

  Done write(const std::string& service, const std::string& account, std::string_view secret) override {
    const std::string label = service + " " + account;
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    return done(on_item(
        service, account,
        [&](SecretService* s, GHashTable* attributes, GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_store(s, &kItemSchema, attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), c, cb,
                               d);
        },
        secret_service_store_finish));
  }

  Done remove(const std::string& service, const std::string& account) override {
    // Finishing with false and no error means there was nothing to delete: a success too.
    return done(on_item(
        service, account,
        [](SecretService* s, GHashTable* attributes, GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_clear(s, &kItemSchema, attributes, c, cb, d);
        },
        secret_service_clear_finish));
  }

 private:
  // Reaches the service, then runs the item's own step: `start` begins it with the service and the
  // item's attributes, `finish` reads its result (and its error, if any). A kept session may have
  // ended with the daemon that held it: a call that fails on one is made once more on a new session.
  template <class Start, class Finish>
  auto on_item(const std::string& service, const std::string& account, Start start, Finish finish)
      -> quibel::Result<std::invoke_result_t<Finish, SecretService*, GAsyncResult*, GError**>, KeychainError> {
    Operation op(limit_, stop_);
    if (op.given_up()) return quibel::err(unavailable("the shell is stopping"));
    GHashTablePtr attributes(
        secret_attributes_build(&kItemSchema, "service", service.c_str(), "account", account.c_str(), nullptr));
    for (Kept kept = kept_session();; kept = {}) {
      const bool on_kept = static_cast<bool>(kept.service);
      auto secrets = reach(op, std::move(kept));
      if (!secrets) {
        if (on_kept && !op.given_up()) continue;
        return quibel::err(std::move(secrets).error());
      }
      auto res = op.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        start(secrets->get(), attributes.get(), c, cb, d);
      });
      GError* raw = nullptr;
      auto out = finish(secrets->get(), res.get(), &raw);
      GErrorPtr error(raw);
      if (!error) return out;
      forget_session(secrets->get());
      if (on_kept && !op.given_up()) continue;
      return quibel::err(op.error(error.get(), false));
    }
  }

  static Done done(const quibel::Result<gboolean, KeychainError>& r) {
    if (!r) return quibel::err(r.error());
    return {};
  }

  // The session kept from an earlier call, if any (opening one costs a key exchange with the daemon),
  // and the count of keyring changes as of which its default keyring was found unlocked. The lock
  // guards these two only and is never held across a call.
  struct Kept {
    GObjectPtr<SecretService> service;
    std::optional<std::uint64_t> unlocked_as_of;
  };
  Kept kept_session() {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  void keep_session(const GObjectPtr<SecretService>& service, std::uint64_t unlocked_as_of) {
    std::lock_guard lock(mutex_);
    if (!kept_.service) kept_.service = service;
    if (kept_.service.get() == service.get()) kept_.unlocked_as_of = unlocked_as_of;
  }
  void forget_session(SecretService* service) {
    std::lock_guard lock(mutex_);
    if (kept_.service.get() == service) kept_ = {};
  }

  // The service, on the kept session or else on one opened now, once its default collection is known
  // to exist and be unlocked. A lookup in a locked collection would look like a missing item, a clear
  // would delete nothing and report success, and a store would ask for an unlock prompt: all three
  // are refused here instead. What was found stays true until the bus brings a signal that may change
  // it (KeyringWatch), so a call on a kept session asks the service nothing of its own.
  quibel::Result<GObjectPtr<SecretService>, KeychainError> reach(Operation& op, Kept kept) {
    // Blocking the loop that draws every window would freeze the shell for the whole round trip.
    if (thread_checks() && g_main_context_is_owner(g_main_context_default())) {
      thread_rule_violation("keychain call on the main thread");
    }
    GError* raw = nullptr;
    GErrorPtr error;
    GObjectPtr<SecretService> service = std::move(kept.service);
    if (!service) {
      auto opened = op.step([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, d);
      });
      service.reset(secret_service_open_finish(opened.get(), &raw));
      error.reset(raw);
      if (error) return quibel::err(op.error(error.get(), true));
    }
    GDBusProxy* proxy = G_DBUS_PROXY(service.get());
    if (auto followed = watch_.follow(op, g_dbus_proxy_get_connection(proxy)); !followed) {
      return quibel::err(std::move(followed).error());
    }
    const std::uint64_t as_of = watch_.changes();
    if (kept.unlocked_as_of == as_of) return service;

    auto read_alias = op.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      g_dbus_proxy_call(proxy, "ReadAlias", g_variant_new("(s)", SECRET_COLLECTION_DEFAULT), G_DBUS_CALL_FLAGS_NONE,
                        -1, c, cb, d);
    });
    GVariantPtr alias(g_dbus_proxy_call_finish(proxy, read_alias.get(), &raw));
    error.reset(raw);
    const gchar* path = nullptr;
    if (alias) g_variant_get(alias.get(), "(&o)", &path);
    GVariantPtr locked;
    if (alias && std::string_view(path) != "/") {
      auto get = op.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path,
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, c, cb, d);
      });
      locked.reset(g_dbus_connection_call_finish(g_dbus_proxy_get_connection(proxy), get.get(), &raw));
      error.reset(raw);
    }
    if (error) {
      forget_session(service.get());
      return quibel::err(op.error(error.get(), true));
    }
    if (!locked) return quibel::err(unavailable("the Secret Service has no default keyring"));
    GVariantPtr value(g_variant_get_child_value(locked.get(), 0));
    GVariantPtr flag(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(flag.get(), G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(flag.get())) {
      return quibel::err(unavailable("the default keyring is locked"));
    }
    keep_session(service, as_of);
    return service;
  }

  std::chrono::milliseconds limit_;
  std::stop_token stop_;
  KeyringWatch watch_;
  std::mutex mutex_;
  Kept kept_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain(std::chrono::milliseconds time_limit, std::stop_token stop) {
  return std::make_shared<SecretServiceKeychain>(time_limit, std::move(stop));
}

}  // namespace host
