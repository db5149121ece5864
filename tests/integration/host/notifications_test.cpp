// Plain notifications against a notification server of the test's own on the session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "host/notifications.hpp"

namespace {

constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
  </interface>
</node>)";

// Owns org.freedesktop.Notifications on a connection and a main loop of its own thread, and keeps
// what each Notify call carried.
class NotificationServer {
 public:
  NotificationServer() {
    thread_ = std::thread([this] { run(); });
    if (owned_.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) ADD_FAILURE() << "no name";
  }
  ~NotificationServer() {
    while (!loop_) std::this_thread::yield();
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    const gchar* entry = "";
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    auto* server = static_cast<NotificationServer*>(self);
    {
      std::lock_guard lock(server->mutex_);
      server->seen_.push_back(std::string(app) + "|" + icon + "|" + summary + "|" + body + "|" + entry + "|" +
                              std::to_string(g_variant_n_children(actions)) + "|" + std::to_string(timeout));
    }
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    const guint owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->owned_.set_value(); },
        nullptr, this, nullptr);
    loop_ = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop_);
    g_bus_unown_name(owner);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::promise<void> owned_;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class PlainNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus (scripts/test.sh)";
  }
  std::shared_ptr<host::Notifications> plugin = host::freedesktop_notifications("Quibel", "ai.quibel.desktop");
};

TEST_F(PlainNotifications, WithoutAServerShowingFailsWithTheBussText) {
  auto shown = plugin->show("Title", "Body");
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos) << shown.error();
}

TEST_F(PlainNotifications, AServerGetsTheTitleTheBodyAndTheShellsName) {
  NotificationServer server;
  ASSERT_TRUE(plugin->show("New message", "Ada: hello <b>there</b>"));
  ASSERT_TRUE(plugin->show("Second", ""));
  EXPECT_EQ(server.seen(), (std::vector<std::string>{
                               "Quibel|ai.quibel.desktop|New message|Ada: hello <b>there</b>|ai.quibel.desktop|0|-1",
                               "Quibel|ai.quibel.desktop|Second||ai.quibel.desktop|0|-1"}));
  auto refused = plugin->show("bad \xFF", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "notification text is not UTF-8");
}

}  // namespace
