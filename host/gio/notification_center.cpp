// The native path's notification centre over org.freedesktop.Notifications. The service knows our
// notifications by numbers it picks; this centre maps the shell's identifiers to them and back, keeps
// each one's user information, replaces a notification through replaces_id, and serialises the calls
// for one identifier so that a replacement or a removal made while a Notify call is in flight applies
// once its answer is in.
//
// The service's capabilities (whether it reads markup in bodies) are asked once per owner of the
// service: the centre follows the owner, and a new one is asked again before its first Notify.
//
// All state lives on the main context (GLib's default): public calls queue work there, and the bus
// answers there. A stopped centre drops the answers that still arrive.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "host/core/glib_closure.hpp"
#include "host/core/glib_ref.hpp"
#include "host/guard.hpp"
#include "host/log.hpp"
#include "host/notifications.hpp"
#include "host/gio/notify_call.hpp"

namespace host {
namespace {

constexpr const char* kTarget = "quibel_desktop::notifications";
// The bus daemon's own answers; it never starts anything for them.
constexpr int kBusTimeoutMs = 3000;
// A service that never reports closed notifications would make the tables grow without end: past
// this many, the oldest settled one is forgotten (it stays on screen, its click is ignored).
constexpr std::size_t kMaxTracked = 512;

// A method's answer, with the unique name of the connection that gave it.
struct Answer {
  GVariantPtr body;
  std::string sender;
};
using Reply = quibel::Result<Answer, std::string>;
using Capabilities = quibel::Result<std::vector<std::string>, std::string>;
using Done = std::function<void(PostOutcome)>;
// The service's capabilities, with the unique name of the owner that told them.
struct Known {
  std::string owner;
  std::vector<std::string> list;
};
using Learnt = quibel::Result<Known, std::string>;

std::string message_of(GError* raw, const char* fallback) {
  GErrorPtr error(raw);
  return error ? error->message : fallback;
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(NotificationCenterOptions options, NotificationResponseHandler on_response, GObjectPtr<GDBusConnection> bus,
       std::string owner)
      : options_(std::move(options)),
        on_response_(std::move(on_response)),
        bus_(std::move(bus)),
        cancellable_(g_cancellable_new()),
        owner_(std::move(owner)) {}

  void start() {
    auto signal_core = hand_over(shared_from_this());
    signals_ = g_dbus_connection_signal_subscribe(
        bus_.get(), gio::kNotificationService, gio::kNotificationInterface, nullptr, gio::kNotificationPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, signal_core.data, signal_core.destroy);
    auto watch_core = hand_over(shared_from_this());
    watch_ = g_bus_watch_name_on_connection(bus_.get(), gio::kNotificationService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            on_appeared, on_vanished, watch_core.data, watch_core.destroy);
  }

  // Thread: any.
  void stop() {
    stopped_.store(true);
    g_cancellable_cancel(cancellable_.get());
    g_dbus_connection_signal_unsubscribe(bus_.get(), signals_);
    g_bus_unwatch_name(watch_);
  }

  // Thread: any. Queued even on the main thread, so that calls keep the order they were made in.
  void post(std::function<void(Core&)> fn) {
    GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    auto task = callback<gboolean()>(kTarget, "notification centre call",
                                     [core = shared_from_this(), fn = std::move(fn)] {
                                       if (!core->stopped_.load()) fn(*core);
                                       return G_SOURCE_REMOVE;
                                     });
    g_source_set_callback(source.get(), task.call, task.data, task.destroy);
    g_source_attach(source.get(), nullptr);
    g_source_unref(source.release());  // the context holds it until it has run
  }

  void add(NotificationRequest request, Done done) {
    if (!gio::is_dbus_text({&request.identifier, &request.title, &request.body})) {
      done({PostOutcome::Kind::Failed, "notification text is not UTF-8"});
      return;
    }
    const std::string identifier = request.identifier;
    Entry& entry = entries_[identifier];
    entry.order = ++order_;
    if (entry.busy) {
      entry.next = Pending{std::move(request), std::move(done)};
      entry.close_when_answered = false;
      return;
    }
    begin(identifier, {std::move(request), std::move(done)});
  }

  void remove(const std::string& identifier) {
    auto it = entries_.find(identifier);
    if (it == entries_.end()) return;
    if (it->second.busy) {
      it->second.close_when_answered = true;
      it->second.next.reset();
      return;
    }
    close(it);
  }

  void remove_all() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      remove(it->first);
      it = next;
    }
  }

  // The owner's capabilities: known ones at once (`asked` false), else asked, one question for all
  // who wait. The question also starts the service when it is activatable.
  void capabilities(std::function<void(Core&, const Learnt&, bool asked)> then) {
    if (known_ && !owner_.empty() && known_->owner == owner_) return then(*this, *known_, false);
    waiting_.push_back(std::move(then));
    if (waiting_.size() > 1) return;
    call(gio::kNotificationService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), [](Core& core, Reply reply) {
      Learnt answer =
          reply ? Learnt(Known{reply->sender, gio::string_list(reply->body.get())}) : quibel::err(reply.error());
      if (answer) core.known_ = *answer;
      for (auto& waiting : std::exchange(core.waiting_, {})) waiting(core, answer, true);
    });
  }

 private:
  struct Pending {
    NotificationRequest request;
    Done done;
    bool on_kept_capabilities = false;  // its Notify went to the owner that answered before
    bool asked_again = false;
  };
  struct Entry {
    guint32 id = 0;  // the service's number; 0 while none is known
    std::map<std::string, std::string> user_info;  // of the notification the service shows
    bool busy = false;  // a Notify (and the capabilities before it) is in flight; the entry stays until it settles
    std::optional<Pending> next;  // the newest request waiting for that chain
    bool close_when_answered = false;
    std::uint64_t order = 0;
  };
  using Entries = std::map<std::string, Entry>;

  // Learns what the service reads, then shows.
  void begin(const std::string& identifier, Pending pending) {
    entries_.at(identifier).busy = true;
    capabilities([identifier, pending = std::move(pending)](Core& core, const Learnt& capabilities, bool asked) {
      core.on_capabilities(identifier, pending, capabilities, asked);
    });
  }

  // Shows on the owner whose capabilities these are, so that the markup rule is the reader's own.
  void on_capabilities(const std::string& identifier, Pending pending, const Learnt& capabilities, bool asked) {
    Entry& entry = entries_.at(identifier);
    if (entry.close_when_answered) return settle(identifier);
    if (!capabilities) {
      settle(identifier);
      return pending.done({PostOutcome::Kind::Refused, capabilities.error()});
    }
    gio::NotifyCall notify{options_.app_name,
                           options_.desktop_entry,
                           entry.id,
                           pending.request.title,
                           pending.request.body,
                           gio::reads_body_markup(capabilities->list),
                           {kDefaultAction, options_.default_action_label}};
    pending.on_kept_capabilities = !asked;
    const char* owner = capabilities->owner.empty() ? gio::kNotificationService : capabilities->owner.c_str();
    call(owner, "Notify", gio::notify_parameters(notify), G_VARIANT_TYPE("(u)"),
         [identifier, pending = std::move(pending)](Core& core, Reply notified) {
           core.on_notified(identifier, pending, std::move(notified));
         });
  }

  void on_notified(const std::string& identifier, Pending pending, Reply reply) {
    Entry& entry = entries_.at(identifier);
    if (!reply && pending.on_kept_capabilities && !pending.asked_again) {
      // The owner that answered before may have just left the bus: whoever owns the service now is
      // asked, once.
      known_.reset();
      pending.asked_again = true;
      return begin(identifier, std::move(pending));
    }
    if (!reply) {
      settle(identifier);
      return pending.done({PostOutcome::Kind::Failed, reply.error()});
    }
    guint32 id = 0;
    g_variant_get(reply->body.get(), "(u)", &id);
    if (entry.id != 0 && entry.id != id) by_id_.erase(entry.id);
    // A number the service gives again belongs to the new notification only.
    if (auto taken = by_id_.find(id); taken != by_id_.end() && taken->second != identifier) forget(taken->second);
    entry.id = id;
    entry.user_info = pending.request.user_info;
    by_id_[id] = identifier;
    settle(identifier);
    forget_beyond_limit();
    pending.done({PostOutcome::Kind::Posted, {}});
  }

  // A chain ended: apply what was asked for meanwhile.
  void settle(const std::string& identifier) {
    auto it = entries_.find(identifier);
    Entry& entry = it->second;
    entry.busy = false;
    if (entry.close_when_answered) return close(it);
    if (entry.next) {
      Pending next = std::move(*entry.next);
      entry.next.reset();
      return begin(identifier, std::move(next));
    }
    if (entry.id == 0) entries_.erase(it);
  }

  void close(Entries::iterator it) {
    if (const guint32 id = it->second.id; id != 0) {
      by_id_.erase(id);
      call(gio::kNotificationService, "CloseNotification", g_variant_new("(u)", id), nullptr, [id](Core&, Reply reply) {
        if (!reply) QLOG_DEBUG(kTarget, "closing notification {} failed: {}", id, reply.error());
      });
    }
    entries_.erase(it);
  }

  // Stops tracking a notification without closing it; one in flight keeps its entry.
  void forget(const std::string& identifier) {
    auto it = entries_.find(identifier);
    if (it == entries_.end()) return;
    by_id_.erase(it->second.id);
    it->second.id = 0;
    if (!it->second.busy) entries_.erase(it);
  }

  void forget_beyond_limit() {
    while (entries_.size() > kMaxTracked) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second.busy && (oldest == entries_.end() || it->second.order < oldest->second.order)) oldest = it;
      }
      if (oldest == entries_.end()) return;
      forget(oldest->first);
    }
  }

  void set_owner(std::string owner) {
    if (owner == owner_) return;
    const bool had_owner = !owner_.empty();
    owner_ = std::move(owner);
    if (!had_owner) return;
    // The service that went away took its notifications, and their numbers, with it.
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      forget(it->first);
      it = next;
    }
  }

  void on_service_signal(const std::string& sender, const std::string& member, GVariant* parameters) {
    if (owner_.empty() || sender != owner_) return;  // only the service itself speaks for its notifications
    guint32 id = 0;
    if (member == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      auto known = by_id_.find(id);
      if (known == by_id_.end()) return;  // not one of ours
      on_response_({action, entries_.at(known->second).user_info});
    } else if (member == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      g_variant_get(parameters, "(uu)", &id, nullptr);
      if (auto known = by_id_.find(id); known != by_id_.end()) forget(known->second);
    }
  }

  // Calls a method of the service; `then` runs on the main context unless the centre was stopped.
  // Sent as a message, so that the answer says which connection gave it.
  void call(const char* destination, const char* method, GVariant* parameters, const GVariantType* reply_type,
            std::function<void(Core&, Reply)> then) {
    struct Call {
      std::shared_ptr<Core> core;
      std::string method;
      const GVariantType* reply_type;
      std::function<void(Core&, Reply)> then;
    };
    GObjectPtr<GDBusMessage> message(g_dbus_message_new_method_call(
        destination, gio::kNotificationPath, gio::kNotificationInterface, method));
    if (parameters != nullptr) g_dbus_message_set_body(message.get(), parameters);
    g_dbus_connection_send_message_with_reply(
        bus_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* raw = nullptr;
          GObjectPtr<GDBusMessage> reply(
              g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw));
          if (reply && g_dbus_message_to_gerror(reply.get(), &raw)) reply.reset();
          if (call->core->stopped_.load()) {
            GErrorPtr ignored(raw);
            return;
          }
          (void)guarded(kTarget, "notification service answer",
                        [&] { call->then(*call->core, answer_of(call->method, call->reply_type, reply.get(), raw)); });
        },
        new Call{shared_from_this(), method, reply_type, std::move(then)});
  }

  // The answer in `reply`, or the failure `raw` (taken over) or of a body of another type.
  static Reply answer_of(const std::string& method, const GVariantType* reply_type, GDBusMessage* reply, GError* raw) {
    if (reply == nullptr) return quibel::err(message_of(raw, "no answer"));
    GVariant* body = g_dbus_message_get_body(reply);
    if (reply_type != nullptr && (body == nullptr || !g_variant_is_of_type(body, reply_type))) {
      return quibel::err("the service answered " + method + " with " +
                         (body != nullptr ? g_variant_get_type_string(body) : "()"));
    }
    const gchar* sender = g_dbus_message_get_sender(reply);
    return Answer{GVariantPtr::ref(body), sender != nullptr ? sender : ""};
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
    Core& core = **static_cast<std::shared_ptr<Core>*>(data);
    if (core.stopped_.load()) return;
    (void)guarded(kTarget, "notification service signal", [&] {
      core.on_service_signal(sender != nullptr ? sender : "", member, parameters);
    });
  }
  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    Core& core = **static_cast<std::shared_ptr<Core>*>(data);
    if (!core.stopped_.load()) (void)guarded(kTarget, "notification service owner", [&] { core.set_owner(owner); });
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    Core& core = **static_cast<std::shared_ptr<Core>*>(data);
    if (!core.stopped_.load()) (void)guarded(kTarget, "notification service owner", [&] { core.set_owner(""); });
  }

  const NotificationCenterOptions options_;
  const NotificationResponseHandler on_response_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancellable_;
  std::atomic<bool> stopped_{false};
  guint signals_ = 0;
  guint watch_ = 0;
  // Main context only.
  std::string owner_;  // the unique name that owns the service; empty while none does
  Entries entries_;
  std::map<guint32, std::string> by_id_;
  std::optional<Known> known_;  // the capabilities last answered
  std::vector<std::function<void(Core&, const Learnt&, bool)>> waiting_;  // for the question in flight
  std::uint64_t order_ = 0;
};

// The capability questions not answered yet. The main loop answers them; once the shell stops it
// answers nothing more, so they are dropped then, unanswered, and whoever waits on one learns it at
// once instead of at the end of its wait.
class Questions {
 public:
  using Done = std::function<void(Capabilities)>;

  // Thread: any. None once the shell stops (`done` is dropped).
  std::optional<std::uint64_t> add(Done done) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    waiting_.emplace(++last_, std::move(done));
    return last_;
  }
  // Thread: any. The question's `done`, unless it was dropped.
  Done take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return {};
    Done done = std::move(it->second);
    waiting_.erase(it);
    return done;
  }
  // Thread: any.
  void close() {
    std::map<std::uint64_t, Done> dropped;  // destroyed after the lock
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(waiting_);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Done> waiting_;
  std::uint64_t last_ = 0;
  bool closed_ = false;
};

class FreedesktopCenter final : public NotificationCenter {
 public:
  FreedesktopCenter(std::shared_ptr<Core> core, std::string availability, std::stop_token stopping)
      : core_(std::move(core)),
        availability_(std::move(availability)),
        on_stop_(std::move(stopping), [questions = questions_] { questions->close(); }) {}
  ~FreedesktopCenter() override { core_->stop(); }
  FreedesktopCenter(const FreedesktopCenter&) = delete;
  FreedesktopCenter& operator=(const FreedesktopCenter&) = delete;

  std::string availability() const override { return availability_; }
  void add(NotificationRequest request, std::function<void(PostOutcome)> done) override {
    core_->post([request = std::move(request), done = std::move(done)](Core& core) mutable {
      core.add(std::move(request), std::move(done));
    });
  }
  void remove(const std::string& identifier) override {
    core_->post([identifier](Core& core) { core.remove(identifier); });
  }
  void remove_all() override {
    core_->post([](Core& core) { core.remove_all(); });
  }
  void capabilities(std::function<void(Capabilities)> done) override {
    const auto id = questions_->add(std::move(done));
    if (!id) return;
    core_->post([questions = questions_, id = *id](Core& core) {
      core.capabilities([questions, id](Core&, const Learnt& learnt, bool) {
        if (auto answer = questions->take(id)) answer(learnt ? Capabilities(learnt->list) : quibel::err(learnt.error()));
      });
    });
  }

 private:
  std::shared_ptr<Core> core_;
  std::string availability_;
  std::shared_ptr<Questions> questions_ = std::make_shared<Questions>();
  std::stop_callback<std::function<void()>> on_stop_;
};

// A sync call to the bus daemon itself.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type, GError** error) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                     kBusTimeoutMs, nullptr, error);
}

}  // namespace

quibel::Result<std::shared_ptr<NotificationCenter>, std::string> freedesktop_notification_center(
    NotificationCenterOptions options, NotificationResponseHandler on_response) {
  const std::string service = gio::kNotificationService;
  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!address) return quibel::err("no session bus: " + message_of(raw, "no address"));
  // A connection of its own: its signal subscriptions and replies are this centre's alone.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &raw));
  if (!bus) return quibel::err("session bus: " + message_of(raw, "cannot connect"));

  std::string owner, availability;
  if (GVariantPtr reply{ask_bus(bus.get(), "GetNameOwner", g_variant_new("(s)", service.c_str()), "(s)", &raw)}) {
    const gchar* name = nullptr;
    g_variant_get(reply.get(), "(&s)", &name);
    owner = name;
    availability = service + " is owned by " + owner;
  } else {
    GErrorPtr no_owner(raw);
    raw = nullptr;
    GVariantPtr names{ask_bus(bus.get(), "ListActivatableNames", nullptr, "(as)", &raw)};
    if (!names) return quibel::err("session bus: " + message_of(raw, "no answer"));
    const auto startable = gio::string_list(names.get());
    if (std::find(startable.begin(), startable.end(), service) == startable.end())
      return quibel::err(service + " is neither running nor startable on the session bus");
    availability = service + " can be started on the session bus";
  }
  std::stop_token stopping = options.stopping;
  auto core = std::make_shared<Core>(std::move(options), std::move(on_response), std::move(bus), std::move(owner));
  core->start();
  return std::shared_ptr<NotificationCenter>(
      std::make_shared<FreedesktopCenter>(std::move(core), std::move(availability), std::move(stopping)));
}

}  // namespace host
