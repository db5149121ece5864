// The keychain over the Secret Service, through libsecret's service API. The service API (not the
// password API) because it keeps values byte for byte, never picks libsecret's file backend, and
// lets us refuse a locked keyring before libsecret would put up an unlock prompt.
#include <libsecret/secret.h>

#include <cassert>
#include <memory>
#include <mutex>
#include <type_traits>

#include "gtk/gobject.hpp"
#include "host/keychain.hpp"

namespace host {
namespace {

using gtk::GErrorPtr;
using gtk::GHashTablePtr;
using gtk::GMainContextPtr;
using gtk::GObjectPtr;
using gtk::GSourcePtr;

// Matched on the two attributes alone, so items written by other Secret Service tools are found too.
const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

using ValuePtr = gtk::RefPtr<SecretValue, secret_value_unref, secret_value_ref>;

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
// under one deadline that cancels whatever step is pending.
class Operation {
 public:
  explicit Operation(std::chrono::milliseconds limit)
      : limit_(limit), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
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

  // The error of a step that failed with `e`; `reaching` for the steps before the item's own.
  bool timed_out() const { return timed_out_; }

  KeychainError error(const GError* e, bool reaching) const {
    if (timed_out_) {
      return unavailable("the Secret Service did not answer within " + std::to_string(limit_.count()) + " ms");
    }
    if (reaching || is_unreachable(e)) return unavailable(message_of(e));
    return {KeychainError::Kind::Failure, message_of(e)};
  }

 private:
  std::chrono::milliseconds limit_;
  GMainContextPtr context_;
  GObjectPtr<GCancellable> cancellable_;
  GSourcePtr timer_;
  bool timed_out_ = false;
};

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds limit) : limit_(limit) {}

  Read read(const std::string& service, const std::string& account) override {
    return on_item(
        service, account,
        [](SecretService* s, GHashTable* attributes, GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_lookup(s, &kSchema, attributes, c, cb, d);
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
          secret_service_store(s, &kSchema, attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), c, cb,
                               d);
        },
        secret_service_store_finish));
  }

  Done remove(const std::string& service, const std::string& account) override {
    // Finishing with false and no error means there was nothing to delete: a success too.
    return done(on_item(
        service, account,
        [](SecretService* s, GHashTable* attributes, GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_clear(s, &kSchema, attributes, c, cb, d);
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
    Operation op(limit_);
    GHashTablePtr attributes(
        secret_attributes_build(&kSchema, "service", service.c_str(), "account", account.c_str(), nullptr));
    for (GObjectPtr<SecretService> kept = kept_session();; kept.reset()) {
      const bool on_kept = static_cast<bool>(kept);
      auto secrets = reach(op, std::move(kept));
      if (!secrets) {
        if (on_kept && !op.timed_out()) continue;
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
      if (on_kept && !op.timed_out()) continue;
      return quibel::err(op.error(error.get(), false));
    }
  }

  static Done done(const quibel::Result<gboolean, KeychainError>& r) {
    if (!r) return quibel::err(r.error());
    return {};
  }

  // The service with the session kept from an earlier call, if any: opening a session costs a key
  // exchange with the daemon. The lock guards the pointer only and is never held across a call.
  GObjectPtr<SecretService> kept_session() {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  void keep_session(const GObjectPtr<SecretService>& service) {
    std::lock_guard lock(mutex_);
    if (!kept_) kept_ = service;
  }
  void forget_session(SecretService* service) {
    std::lock_guard lock(mutex_);
    if (kept_.get() == service) kept_.reset();
  }

  // The service, on `kept` or else on a session opened now, once its default collection is known to
  // exist and be unlocked. A lookup in a locked collection would look like a missing item, a clear
  // would delete nothing and report success, and a store would ask for an unlock prompt: all three
  // are refused here instead.
  quibel::Result<GObjectPtr<SecretService>, KeychainError> reach(Operation& op, GObjectPtr<SecretService> kept) {
    // Blocking the loop that draws every window would freeze the shell for the whole round trip.
    assert(!g_main_context_is_owner(g_main_context_default()) && "keychain call on the main thread");
    GError* raw = nullptr;
    GErrorPtr error;
    GObjectPtr<SecretService> service = std::move(kept);
    if (!service) {
      auto opened = op.step([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, d);
      });
      service.reset(secret_service_open_finish(opened.get(), &raw));
      error.reset(raw);
      if (error) return quibel::err(op.error(error.get(), true));
    }

    auto found = op.step([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
    });
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(found.get(), &raw));
    error.reset(raw);
    if (error) {
      forget_session(service.get());
      return quibel::err(op.error(error.get(), true));
    }
    if (!collection) return quibel::err(unavailable("the Secret Service has no default keyring"));
    if (secret_collection_get_locked(collection.get())) return quibel::err(unavailable("the default keyring is locked"));
    keep_session(service);
    return service;
  }

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  GObjectPtr<SecretService> kept_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain(std::chrono::milliseconds time_limit) {
  return std::make_shared<SecretServiceKeychain>(time_limit);
}

}  // namespace host
