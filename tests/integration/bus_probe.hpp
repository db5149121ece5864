// The session bus seen from outside the application: a connection of its own whose sync calls the
// application's main loop answers, signals caught on a thread with its own main context, and
// services of the test's own served from such a thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deadline.hpp"

namespace desktop_test {

// How long a call of the test waits for its answer: a loaded machine answers late.
inline int call_timeout_ms() { return static_cast<int>(quibel::test::deadline().count()); }

inline GDBusConnection* new_session_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) throw std::runtime_error(error->message);
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  g_free(address);
  if (c == nullptr) throw std::runtime_error(error->message);
  return c;
}

// Ends `loop`, which runs `context` on a thread of its own, from any thread.
inline void quit_in_its_context(GMainContext* context, GMainLoop* loop) {
  g_main_context_invoke(context, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
}

// A round trip to the bus daemon: what `c` sent before (a match rule, a message) has been routed
// once it answers.
inline void sync_with_bus(GDBusConnection* c) {
  GVariant* id = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(),
                                             nullptr, nullptr);
  if (id != nullptr) g_variant_unref(id);
}

// Calls a method of `destination` and returns its reply (owned by the caller).
inline GVariant* call(GDBusConnection* c, const std::string& destination, const std::string& path, const char* interface,
                      const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, destination.c_str(), path.c_str(), interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(), nullptr, &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(method) + ": " + message);
  }
  return reply;
}

// A property whose value is a string or an object path.
inline std::string string_property(GDBusConnection* c, const std::string& owner, const std::string& path,
                                   const char* interface, const char* name) {
  GVariant* reply =
      call(c, owner, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// One entry of the top level of a com.canonical.dbusmenu menu, as a user would see it.
struct MenuEntry {
  int id;
  std::string shown;  // "label", "label (disabled)" or "-"
};

inline std::vector<MenuEntry> menu_layout(GDBusConnection* c, const std::string& owner, const std::string& path) {
  GVariant* reply = call(c, owner, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    g_variant_get_child(child, 1, "@a{sv}", &props);
    const gchar* type = nullptr;
    const gchar* label = nullptr;
    gboolean enabled = TRUE;
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    std::string shown = type != nullptr && std::string(type) == "separator" ? "-" : (label != nullptr ? label : "");
    if (shown != "-" && !enabled) shown += " (disabled)";
    out.push_back({id, shown});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// A tray icon as status-area hosts see it: the indicator's StatusNotifierItem of that tray id and
// the menu it names.
class StatusItem {
 public:
  StatusItem(std::string owner, const std::string& tray_id)
      : bus_(new_session_connection()), owner_(std::move(owner)), path_("/org/ayatana/NotificationItem/" + tray_id) {
    for (auto& c : path_) c = c == '-' ? '_' : c;
  }
  ~StatusItem() { g_object_unref(bus_); }
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  std::string property(const char* name) {
    return string_property(bus_, owner_, path_, "org.kde.StatusNotifierItem", name);
  }
  // Whether the item answers on the bus.
  bool exported() {
    try {
      (void)property("Id");
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  std::vector<MenuEntry> menu() { return menu_layout(bus_, owner_, property("Menu")); }
  std::vector<std::string> shown_menu() {
    std::vector<std::string> out;
    for (const auto& e : menu()) out.push_back(e.shown);
    return out;
  }
  // What a click of the user on the entry shown as `shown` sends.
  void click(const std::string& shown) {
    for (const auto& e : menu()) {
      if (e.shown != shown) continue;
      GVariant* reply = call(bus_, owner_, property("Menu"), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      g_variant_unref(reply);
      return;
    }
    throw std::runtime_error("no menu entry " + shown);
  }

 private:
  GDBusConnection* bus_;
  std::string owner_;
  std::string path_;
};

// The application applies some changes a little later: waits up to the suite's deadline for `read`
// to give a value that `done` accepts, and returns the last value read.
template <class F, class P>
auto eventually(F read, P done) {
  decltype(read()) value;
  quibel::test::eventually([&] {
    value = read();
    return done(value);
  }, quibel::test::deadline(), std::chrono::milliseconds(50));
  return value;
}

template <class T>
auto equals(T expected) {
  return [expected](const T& value) { return value == expected; };
}

// Every signal of one interface and member on the session bus, in order of arrival.
class SignalListener {
 public:
  struct Signal {
    std::string sender;
    std::string path;
    GVariant* parameters;  // owned
  };

  SignalListener(const char* interface, const char* member) {
    std::mutex started_mutex;
    std::condition_variable started;
    bool ready = false;
    thread_ = std::thread([&, interface, member] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      connection_ = new_session_connection();
      g_dbus_connection_signal_subscribe(connection_, nullptr, interface, member, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
      sync_with_bus(connection_);  // the match rule is in place once it answers
      {
        // Notified under the lock: the constructor, whose stack holds both, cannot return before.
        std::lock_guard lock(started_mutex);
        ready = true;
        started.notify_all();
      }
      g_main_loop_run(loop_);
      g_object_unref(connection_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock lock(started_mutex);
    started.wait(lock, [&] { return ready; });
  }
  ~SignalListener() {
    quit_in_its_context(context_, loop_);
    thread_.join();
    for (auto& s : signals_) g_variant_unref(s.parameters);
  }
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  Signal next() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, quibel::test::deadline(), [this] { return !signals_.empty(); })) {
      throw std::runtime_error("no signal");
    }
    Signal s = signals_.front();
    signals_.pop_front();
    return s;
  }

 private:
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    auto* listener = static_cast<SignalListener*>(self);
    {
      std::lock_guard lock(listener->mutex_);
      listener->signals_.push_back({sender, path, g_variant_ref(parameters)});
    }
    listener->arrived_.notify_all();
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Signal> signals_;
};

// Owns a well-known name on a connection and a main loop of its own thread, and serves one object
// there, described by one interface's introspection XML. The vtable's calls run on that thread.
class ServiceThread {
 public:
  ServiceThread(const char* xml, const char* path, const char* name, const GDBusInterfaceVTable* vtable,
                gpointer user_data)
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), connection_(new_session_connection()) {
    thread_ = std::thread([this, xml, path, name, vtable, user_data] {
      g_main_context_push_thread_default(context_);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
      g_dbus_connection_register_object(connection_, path, node->interfaces[0], vtable, user_data, nullptr, nullptr);
      const guint owner = g_bus_own_name_on_connection(
          connection_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<ServiceThread*>(self)->owned_.set_value(); },
          nullptr, this, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(owner);
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      g_main_context_pop_thread_default(context_);
    });
    ready_ = owned_.get_future().wait_for(quibel::test::deadline()) == std::future_status::ready;
  }
  ~ServiceThread() {
    quit_in_its_context(context_, loop_);
    thread_.join();
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Whether it owns the name.
  bool ready() const { return ready_; }
  GDBusConnection* connection() const { return connection_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_;
  std::promise<void> owned_;
  bool ready_ = false;
  std::thread thread_;
};

}  // namespace desktop_test
