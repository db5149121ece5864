// A notification post through the native path's centre (host::freedesktop_notification_center:
// queued to the main context, answered there), next to a Notify call of the same parameters on a
// connection kept by the caller, to the notification service on the session bus. Without a service
// on the bus (or with --minimal-server), a minimal server of its own on another thread answers.
//   dbus-run-session -- build-release/bench/host/notification_bench
//   bench/host/notifications.sh   (both: the minimal server, then dunst under Xvfb)
#include <cstring>
#include <optional>

#include "host/gio/notify_call.hpp"
#include "host/core/glib_ref.hpp"
#include "host/notifications.hpp"
#include "integration/bus_probe.hpp"
#include "side_by_side.hpp"

namespace {

// The minimal server's interface. Notify takes, in order: app name, replaced id, icon, summary,
// body, actions, hints and timeout, and it returns the notification's id.
constexpr const char* kServerInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Answers at once: capabilities "actions" and "body", and a Notify with the number it replaces, or 1.
void on_server_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "GetCapabilities") == 0) {
    const gchar* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (std::strcmp(method, "Notify") == 0) {
    guint32 replaces = 0;
    // Child 1 of Notify's parameters is the id of the notification it replaces.
    g_variant_get_child(params, 1, "u", &replaces);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", replaces != 0 ? replaces : 1u));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}
// Only method calls are handled; the interface has no properties to get or set.
constexpr GDBusInterfaceVTable kServerVtable = {on_server_call, nullptr, nullptr, {}};

// Shared by the centre and kept_notify, so both post with the same app name, desktop entry and
// default action label.
const host::NotificationCenterOptions kOptions{"Quibel", "ai.quibel.desktop", "Open Quibel", {}};

// Blocks on the default main context until done() holds. Both benchmarks' replies arrive as
// callbacks dispatched from that context, so nothing completes without this loop.
template <class Done>
void spin_until(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Set in main before the benchmarks run and reset after them, before the minimal server (a local
// in main) stops.
std::shared_ptr<host::NotificationCenter> centre;

void shell_post(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<host::PostOutcome> outcome;
    // The callback fills outcome when the post is answered on the main context; the loop spins
    // until then.
    centre->add({"bench", "Ada", "hello there", {{"id", "m1"}}}, [&outcome](host::PostOutcome o) { outcome = o; });
    spin_until([&] { return outcome.has_value(); });
    if (outcome->kind != host::PostOutcome::Kind::Posted) return state.SkipWithError(outcome->error.c_str());
  }
}

void kept_notify(benchmark::State& state) {
  // A connection of its own to the session bus, opened once by address and kept for all
  // repetitions. It authenticates as a client and registers with the bus daemon.
  static GDBusConnection* bus = [] {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    return c;
  }();
  // Carries the id of each reply into the next call's replaced id, so after the first post each
  // Notify replaces the previous notification. Being static, it persists across repetitions.
  static guint32 shown = 0;
  for (auto _ : state) {
    host::gio::NotifyCall call{kOptions.app_name, kOptions.desktop_entry, shown, "Ada", "hello there", false,
                               {host::kDefaultAction, kOptions.default_action_label}};
    host::GVariantPtr reply;
    bool answered = false;
    // The callback writes through pointers to this iteration's locals. The iteration does not end
    // until answered is set, so they outlive the call.
    struct Wait {
      host::GVariantPtr* reply;
      bool* answered;
    } wait{&reply, &answered};
    g_dbus_connection_call(
        bus, host::gio::kNotificationService, host::gio::kNotificationPath, host::gio::kNotificationInterface,
        "Notify", host::gio::notify_parameters(call), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          // The error is dropped; a failed call leaves reply empty, and the check below then skips
          // the benchmark.
          w->reply->reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          *w->answered = true;
        },
        &wait);
    spin_until([&] { return answered; });
    if (!reply) return state.SkipWithError("Notify failed");
    g_variant_get(reply.get(), "(u)", &shown);
  }
}

// Asks the bus daemon whether any connection owns the notification service's name, waiting at most
// 5 seconds. A missing bus or a failed call counts as no service.
bool service_on_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  gboolean has = FALSE;
  if (GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", host::gio::kNotificationService),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                    nullptr)) {
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return has;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<desktop_test::ServiceThread> minimal;
  // Starts the minimal server on its own thread only when no service owns the name; if it never
  // becomes ready, the bench exits with status 1.
  if (!service_on_bus()) {
    minimal.emplace(kServerInterface, host::gio::kNotificationPath, host::gio::kNotificationService, &kServerVtable,
                    nullptr);
    if (!minimal->ready()) return 1;
  }
  std::printf("notification service: %s\n", minimal ? "the bench's minimal server" : "the one on the session bus");
  // Made only after a service is sure to be on the bus, so the centre has something to post to.
  auto made = host::freedesktop_notification_center(kOptions, {});
  if (!made) {
    std::fprintf(stderr, "notification_bench: %s\n", made.error().c_str());
    return 1;
  }
  centre = *made;
  benchmark::RegisterBenchmark("notification post: shell", shell_post)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("notification post: kept Notify call", kept_notify)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  // Pairs the shell's post with the kept Notify call, so the figure is the shell's time relative
  // to a direct call on a kept connection.
  const int status =
      bench::run_side_by_side(argc, argv, {{"notification post: shell", "notification post: kept Notify call"}});
  centre.reset();
  return status;
}
