// The session bus seen from outside the application: a connection of its own whose sync calls the
// application's main loop answers, and signals caught on a thread with its own main context.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace desktop_test {

// Each call opens a separate connection instead of sharing the process's session bus singleton.
// The message-bus flag registers it with the daemon, so it gets a unique name of its own. The
// caller owns the returned reference. A missing bus address or a failed connection is thrown as a
// runtime_error carrying the GError's message.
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

// Calls a method of `destination` and returns its reply (owned by the caller).
inline GVariant* call(GDBusConnection* c, const std::string& destination, const std::string& path, const char* interface,
                      const char* method, GVariant* parameters) {
  GError* error = nullptr;
  // The reply is awaited for at most 10 s. A null reply means the call failed, and the reason is
  // in `error`.
  GVariant* reply = g_dbus_connection_call_sync(c, destination.c_str(), path.c_str(), interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    // The message is copied before the GError is freed, because the exception text must outlive
    // it.
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(method) + ": " + message);
  }
  return reply;
}

// Every signal of one interface and member on the session bus, in order of arrival.
class SignalListener {
 public:
  struct Signal {
    std::string sender;
    std::string path;
    GVariant* parameters;  // owned
  };

  // The thread builds the context, loop, connection and subscription, and the constructor blocks
  // until the bus has confirmed the match rule. So any signal emitted after construction returns
  // is caught. started_mutex, started and ready live on this stack frame and are captured by
  // reference, which holds only while the constructor is still waiting.
  SignalListener(const char* interface, const char* member) {
    std::mutex started_mutex;
    std::condition_variable started;
    bool ready = false;
    thread_ = std::thread([&, interface, member] {
      context_ = g_main_context_new();
      // The context is made thread-default before subscribing because GDBus delivers signal
      // callbacks in the thread-default context of the subscribing thread, so on_signal runs on
      // this thread.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      connection_ = new_session_connection();
      // Null sender, path and arg0 match the member from any sender on any object path.
      g_dbus_connection_signal_subscribe(connection_, nullptr, interface, member, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
      // A round trip to the bus daemon: the match rule is in place once it answers.
      GVariant* id = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (id != nullptr) g_variant_unref(id);
      {
        std::lock_guard lock(started_mutex);
        ready = true;
      }
      started.notify_all();
      // The loop runs until the destructor quits it. Teardown then happens on this same thread, in
      // reverse order of creation.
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
    // The quit is queued into the listener's own context, so it runs on the listener thread.
    // join() then waits for the teardown there.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    // Signals that next() never took still hold a reference to their parameters.
    for (auto& s : signals_) g_variant_unref(s.parameters);
  }
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  // Blocks up to `timeout` (20 s by default) for the oldest queued signal and throws "no signal"
  // if none arrives. The caller takes over `parameters` and must unref it.
  Signal next(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [this] { return !signals_.empty(); })) throw std::runtime_error("no signal");
    Signal s = signals_.front();
    signals_.pop_front();
    return s;
  }

 private:
  // Runs on the listener thread. The parameters are referenced because the queued Signal keeps
  // them after the callback returns.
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
  // Written by the thread before `ready` is set, then read by the destructor.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Guards only signals_; arrived_ is notified after each push.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Signal> signals_;
};

}  // namespace desktop_test
