// Both notification paths against a notification server of the test's own, on a private bus of
// each test: plain notifications, and the native path's centre with its number mapping, replacement,
// removal while a call is in flight, and clicks only from the service itself.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "deadline.hpp"
#include "host/log.hpp"
#include "host/notifications.hpp"
#include "host/testing/fake_app.hpp"
#include "integration/bus_probe.hpp"
#include "notifications/click.hpp"
#include "notifications/native.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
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
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
  </interface>
</node>)";

// A dbus-daemon of the test's own, with no service that could be started unless one is given.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& service_dir = "") : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    if (!service_dir.empty()) g_test_dbus_add_service_dir(bus_, service_dir.c_str());
    g_test_dbus_up(bus_);
  }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

 private:
  GTestDBus* bus_;
};

// Owns org.freedesktop.Notifications on a connection and a main loop of its own thread. Numbers
// start at 41; a Notify that names a shown number replaces it. Signals go to the caller alone, as
// real servers send them. Everything it got is in log(), in order.
class NotificationServer {
 public:
  explicit NotificationServer(std::vector<std::string> capabilities = {"actions", "body"})
      : capabilities_(std::move(capabilities)) {
    EXPECT_TRUE(service_.ready()) << "no name";
  }
  ~NotificationServer() { release_notify(); }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Notify calls wait for release_notify() while held.
  void hold_notify() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release_notify() {
    std::vector<std::pair<GDBusMethodInvocation*, guint32>> held;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto [invocation, id] : held) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }
  // The caller of the last Notify, and the number it got.
  std::string client() {
    std::lock_guard lock(mutex_);
    return client_;
  }
  guint32 last_id() {
    std::lock_guard lock(mutex_);
    return next_id_ - 1;
  }
  std::string unique_name() const { return g_dbus_connection_get_unique_name(service_.connection()); }

  void invoke(guint32 id, const char* action) { signal("ActionInvoked", g_variant_new("(us)", id, action)); }
  void dismiss(guint32 id) {
    {
      std::lock_guard lock(mutex_);
      shown_.erase(id);
    }
    signal("NotificationClosed", g_variant_new("(uu)", id, 2u));
  }

 private:
  void signal(const char* member, GVariant* parameters) {
    g_dbus_connection_emit_signal(service_.connection(), client().c_str(), "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", member, parameters, nullptr);
    g_dbus_connection_flush_sync(service_.connection(), nullptr, nullptr);
  }

  static std::string joined(GVariant* strings) {
    std::string out;
    GVariantIter iter;
    const gchar* s = nullptr;
    g_variant_iter_init(&iter, strings);
    while (g_variant_iter_next(&iter, "&s", &s)) out += (out.empty() ? "" : ",") + std::string(s);
    return out;
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* server = static_cast<NotificationServer*>(self);
    const std::string name = method;
    std::unique_lock lock(server->mutex_);
    if (name == "GetCapabilities") {
      server->log_.push_back("capabilities");
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const auto& c : server->capabilities_) g_variant_builder_add(&list, "s", c.c_str());
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      server->log_.push_back("close " + std::to_string(id));
      const bool shown = server->shown_.erase(id) == 1;
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (shown) server->signal("NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      const gchar* entry = "";
      g_variant_lookup(hints, "desktop-entry", "&s", &entry);
      const guint32 id = server->shown_.count(replaces) == 1 ? replaces : server->next_id_++;
      server->shown_.insert(id);
      server->client_ = sender;
      server->log_.push_back("notify " + std::to_string(replaces) + " " + summary + "|" + body + " [" + joined(actions) +
                             "] " + app + "|" + icon + "|" + entry + "|" + std::to_string(timeout) + " -> " +
                             std::to_string(id));
      g_variant_unref(actions);
      g_variant_unref(hints);
      if (server->holding_) {
        server->held_.emplace_back(invocation, id);
        return;
      }
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }
  }

  static constexpr GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

  const std::vector<std::string> capabilities_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::set<guint32> shown_;
  guint32 next_id_ = 41;
  std::string client_;
  bool holding_ = false;
  std::vector<std::pair<GDBusMethodInvocation*, guint32>> held_;
  // Last: it calls on_call until it is gone.
  desktop_test::ServiceThread service_{kInterface, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       &kVtable, this};
};

// Runs the main context, where the centre works, until `done` holds (at most the suite's deadline).
template <class P>
bool spin_until(P done) {
  return quibel::test::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  }, quibel::test::deadline(), 2ms);
}

// Lets what is queued on the main context run.
void spin_a_while() {
  const auto until = std::chrono::steady_clock::now() + 100ms;
  spin_until([until] { return std::chrono::steady_clock::now() > until; });
}

class PlainNotifications : public ::testing::Test {
 protected:
  std::shared_ptr<host::Notifications> plugin = host::freedesktop_notifications("Quibel", "ai.quibel.desktop");
};

TEST_F(PlainNotifications, WithoutAServerShowingFailsWithTheBussText) {
  PrivateBus bus;
  auto shown = plugin->show("Title", "Body");
  ASSERT_FALSE(shown);
  EXPECT_THAT(shown.error(), HasSubstr("org.freedesktop.Notifications"));
}

TEST_F(PlainNotifications, AServerGetsTheTitleTheBodyAndTheShellsName) {
  PrivateBus bus;
  {
    NotificationServer server;
    ASSERT_TRUE(plugin->show("New message", "Ada: hello <b>there</b> & more"));
    ASSERT_TRUE(plugin->show("Second", ""));
    EXPECT_THAT(server.log(),
                ElementsAre("capabilities",
                            "notify 0 New message|Ada: hello <b>there</b> & more [] Quibel|ai.quibel.desktop|ai.quibel.desktop|-1 -> 41",
                            "capabilities", "notify 0 Second| [] Quibel|ai.quibel.desktop|ai.quibel.desktop|-1 -> 42"));
  }
  NotificationServer markup({"body", "body-markup"});
  ASSERT_TRUE(plugin->show("Ada", "<b>hi</b> & <img src=\"file:///etc/passwd\">"));
  EXPECT_THAT(markup.log().back(), HasSubstr("|&lt;b&gt;hi&lt;/b&gt; &amp; &lt;img src=&quot;file:///etc/passwd&quot;&gt; ["));
  auto refused = plugin->show("bad \xFF", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "notification text is not UTF-8");
}

// The native path's centre on the private bus, with what it reported.
class Centre : public ::testing::Test {
 protected:
  void connect() {
    auto c = host::freedesktop_notification_center(
        {"Quibel", "ai.quibel.desktop", "Open Quibel", {}},
        [this](const host::NotificationResponse& r) { responses.push_back(r.action + " " + r.user_info.at("id")); });
    ASSERT_TRUE(c) << c.error();
    centre = *c;
  }
  void show(const std::string& identifier, const std::string& title, const std::string& body) {
    centre->add({identifier, title, body, {{"id", title}}}, [this, title](const host::PostOutcome& o) {
      const char* kinds[] = {"posted", "refused", "failed"};
      outcomes.push_back(title + " " + kinds[static_cast<int>(o.kind)] + (o.error.empty() ? "" : ": " + o.error));
    });
  }
  // Waits for the server's log to have `n` lines.
  std::vector<std::string> server_log(NotificationServer& server, std::size_t n) {
    EXPECT_TRUE(spin_until([&] { return server.log().size() >= n; })) << ::testing::PrintToString(server.log());
    spin_a_while();
    return server.log();
  }
  // `server` clicks the notification `sentinel`, and the centre has handled what came before.
  void click_after(NotificationServer& server, guint32 sentinel) {
    const std::size_t before = responses.size();
    server.invoke(sentinel, "default");
    EXPECT_TRUE(spin_until([&] { return responses.size() > before; }));
    EXPECT_EQ(responses.back(), "default sentinel");
  }

  PrivateBus bus;
  std::shared_ptr<host::NotificationCenter> centre;
  std::vector<std::string> responses;
  std::vector<std::string> outcomes;
};

TEST_F(Centre, WithoutAServiceTheCentreCannotBeHad) {
  auto c = host::freedesktop_notification_center({"Quibel", "ai.quibel.desktop", "Open", {}}, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "org.freedesktop.Notifications is neither running nor startable on the session bus");

  host::testing::FakeApp app;
  const auto factory = [](host::NotificationResponseHandler on_response) {
    return host::freedesktop_notification_center({"Quibel", "ai.quibel.desktop", "Open", {}}, std::move(on_response));
  };
  ::testing::internal::CaptureStderr();
  quibel::notifications::install_native_delegate(app, factory);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("notifications: using the notification plugin's path (org.freedesktop.Notifications is "
                             "neither running nor startable on the session bus)"));
  EXPECT_FALSE(quibel::notifications::native::is_active(app));
}

TEST_F(Centre, ShowsReplacesByIdentifierAndEscapesForAServiceThatReadsMarkup) {
  NotificationServer server({"actions", "body", "body-markup"});
  connect();
  EXPECT_EQ(centre->availability(), "org.freedesktop.Notifications is owned by " + server.unique_name());
  show("chat-7", "Ada", "hello <b>&");
  EXPECT_TRUE(spin_until([&] { return outcomes.size() == 1; }));
  show("chat-7", "Ada again", "second");
  EXPECT_TRUE(spin_until([&] { return outcomes.size() == 2; }));
  show("chat-8", "Bob", "other");
  EXPECT_TRUE(spin_until([&] { return outcomes.size() == 3; }));
  EXPECT_THAT(server.log(),
              ElementsAre("capabilities",
                          "notify 0 Ada|hello &lt;b&gt;&amp; [default,Open Quibel] Quibel|ai.quibel.desktop|ai.quibel.desktop|-1 -> 41",
                          "notify 41 Ada again|second [default,Open Quibel] Quibel|ai.quibel.desktop|ai.quibel.desktop|-1 -> 41",
                          "notify 0 Bob|other [default,Open Quibel] Quibel|ai.quibel.desktop|ai.quibel.desktop|-1 -> 42"));
  EXPECT_THAT(outcomes, ElementsAre("Ada posted", "Ada again posted", "Bob posted"));

  // Once the service closed it, the identifier starts a new notification.
  server.dismiss(41);
  server.invoke(42, "default");
  EXPECT_TRUE(spin_until([&] { return responses.size() == 1; }));
  show("chat-7", "Ada later", "third");
  EXPECT_THAT(server_log(server, 5).back(), HasSubstr("notify 0 Ada later|third"));

  bool asked = false;
  centre->capabilities([&asked](quibel::Result<std::vector<std::string>, std::string> c) {
    asked = true;
    EXPECT_THAT(*c, ElementsAre("actions", "body", "body-markup"));
  });
  EXPECT_TRUE(spin_until([&] { return asked; }));
  const auto log = server.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "capabilities"), 1);  // asked once of this owner
}

// Once the shell stops, the main loop answers nothing more: a permission question still waiting for
// it is dropped then, and its waiter learns it at once, as does one who asks later.
TEST_F(Centre, OnceTheShellStopsAPermissionQuestionEndsAtOnce) {
  namespace native = quibel::notifications::native;
  NotificationServer server;
  std::stop_source stopping;
  auto c = host::freedesktop_notification_center({"Quibel", "ai.quibel.desktop", "Open", stopping.get_token()}, {});
  ASSERT_TRUE(c) << c.error();
  const auto asked = native::query_authorization(**c);  // the main context is not run here: it stays unanswered
  EXPECT_EQ(asked.wait_for(0s), std::future_status::timeout);
  stopping.request_stop();
  EXPECT_EQ(asked.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(native::authorization(asked, 0ms), native::Authorization::Unknown);
  EXPECT_EQ(native::query_authorization(**c).wait_for(0s), std::future_status::ready);
}

TEST_F(Centre, RemovingWorksAlsoWhileTheNotifyCallIsInFlight) {
  NotificationServer server;
  connect();
  show("shown", "Shown", "b");
  EXPECT_THAT(server_log(server, 2).back(), HasSubstr("-> 41"));
  centre->remove("shown");
  EXPECT_EQ(server_log(server, 3).back(), "close 41");

  server.hold_notify();
  show("flying", "Flying", "b");
  server_log(server, 4);  // its Notify is at the server, unanswered
  show("flying", "Overtaken", "b");  // waits for it, then is dropped by the removal
  centre->remove("flying");
  centre->remove("unknown");
  spin_a_while();
  server.release_notify();
  EXPECT_EQ(server_log(server, 5).back(), "close 42");
  spin_a_while();
  EXPECT_EQ(server.log().size(), 5u);
  EXPECT_THAT(outcomes, ElementsAre("Shown posted", "Flying posted"));

  // A replacement made while the first is in flight goes out once the number is known.
  server.hold_notify();
  show("t", "First", "b");
  server_log(server, 6);
  show("t", "Replaced meanwhile", "b");
  show("t", "Replaced again", "b");  // only the newest waits
  server.release_notify();
  EXPECT_THAT(server_log(server, 7), ::testing::IsSupersetOf({HasSubstr("notify 0 First|b"),
                                                               HasSubstr("notify 43 Replaced again|b [")}));

  // Clearing everything closes what is shown and, once answered, what is in flight.
  show("u", "Shown too", "b");
  server_log(server, 8);
  server.hold_notify();
  show("v", "In flight", "b");
  server_log(server, 9);
  centre->remove_all();
  spin_a_while();
  server.release_notify();
  auto log = server_log(server, 12);
  EXPECT_THAT(std::vector<std::string>(log.begin() + 9, log.end()),
              ::testing::UnorderedElementsAre("close 43", "close 44", "close 45"));
}

TEST_F(Centre, ClicksCountOnlyFromTheServiceAndForItsOwnNotifications) {
  NotificationServer server;
  connect();
  show("chat-7", "m1", "b");
  show("sentinel", "sentinel", "b");
  EXPECT_TRUE(spin_until([&] { return outcomes.size() == 2; }));
  server.invoke(41, "default");
  server.invoke(41, "reply");
  EXPECT_TRUE(spin_until([&] { return responses.size() == 2; }));
  EXPECT_THAT(responses, ElementsAre("default m1", "reply m1"));

  // The same signal from another connection, and a number the centre never posted.
  GDBusConnection* stranger = desktop_test::new_session_connection();
  g_dbus_connection_emit_signal(stranger, server.client().c_str(), "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", 41u, "default"),
                                nullptr);
  desktop_test::sync_with_bus(stranger);
  g_object_unref(stranger);
  server.invoke(7, "default");
  click_after(server, 42);
  EXPECT_THAT(responses, ElementsAre("default m1", "reply m1", "default sentinel"));

  // A notification the service closed is no longer clickable.
  server.dismiss(41);
  server.invoke(41, "default");
  click_after(server, 42);
  EXPECT_EQ(responses.size(), 4u);
}

TEST_F(Centre, ANewServiceOnTheBusStartsFromNothing) {
  {
    NotificationServer first;
    connect();
    show("chat-7", "m1", "b");
    EXPECT_TRUE(spin_until([&] { return outcomes.size() == 1; }));
  }
  NotificationServer second;  // numbers from 41 again
  show("sentinel", "sentinel", "b");
  // The new owner is asked what it reads before it shows anything.
  EXPECT_THAT(server_log(second, 2), ElementsAre("capabilities", HasSubstr("notify 0 sentinel|b")));
  second.invoke(41, "default");
  EXPECT_TRUE(spin_until([&] { return !responses.empty(); }));
  EXPECT_THAT(responses, ElementsAre("default sentinel"));  // 41 is the new one's, not the old m1
  show("chat-7", "m1 again", "b");
  EXPECT_THAT(server_log(second, 3).back(), HasSubstr("notify 0 m1 again|b"));
}

TEST_F(Centre, PastItsLimitTheOldestNotificationIsForgotten) {
  NotificationServer server;
  connect();
  // In rounds: the test's bus daemon allows few pending calls per connection.
  for (std::size_t i = 0; i <= 512; ++i) {
    show("n" + std::to_string(i), "n" + std::to_string(i), "b");
    if (i % 50 == 49 || i == 512) {
      ASSERT_TRUE(spin_until([&] { return outcomes.size() == i + 1; }));
    }
  }
  ASSERT_EQ(std::count(outcomes.begin(), outcomes.end(), "n512 posted"), 1);
  server.invoke(41, "default");  // n0, the oldest: no longer tracked
  server.invoke(42, "default");
  ASSERT_TRUE(spin_until([&] { return !responses.empty(); }));
  EXPECT_THAT(responses, ElementsAre("default n1"));
}

TEST(CentreStartable, AServiceThatFailsToStartRefusesEachNotification) {
  quibel::testing::TempDir services;
  std::ofstream(services.path() / "broken-notifications.service")
      << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n";
  PrivateBus bus(services.path().string());
  auto c = host::freedesktop_notification_center({"Quibel", "ai.quibel.desktop", "Open", {}}, {});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->availability(), "org.freedesktop.Notifications can be started on the session bus");
  std::optional<host::PostOutcome> outcome;
  (*c)->add({"m1", "Ada", "hello", {}}, [&outcome](const host::PostOutcome& o) { outcome = o; });
  ASSERT_TRUE(spin_until([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->kind, host::PostOutcome::Kind::Refused);
  EXPECT_THAT(outcome->error, HasSubstr("org.freedesktop.Notifications"));
}

// The native path installed over the host double with its parking state, and a server on the bus.
class Clicks : public Centre {
 protected:
  void SetUp() override {
    app.manage(pending);
    quibel::notifications::install_native_delegate(app, [](host::NotificationResponseHandler on_response) {
      return host::freedesktop_notification_center({"Quibel", "ai.quibel.desktop", "Open", {}}, std::move(on_response));
    });
    native = quibel::notifications::native::center(app);
    ASSERT_TRUE(native);
  }

  NotificationServer server;
  host::testing::FakeApp app;
  std::shared_ptr<quibel::notifications::PendingNotificationClick> pending =
      std::make_shared<quibel::notifications::PendingNotificationClick>();
  std::shared_ptr<host::NotificationCenter> native;
};

TEST_F(Clicks, ReachThePageOrWaitForItAndSignOutClosesEverything) {
  quibel::notifications::native::show(*native, "m1", "Ada", "hello", std::string("https://q/c/7"), std::string("chat-7"));
  quibel::notifications::native::show(*native, "m2", "Bob", "hi", std::nullopt, std::nullopt);
  server_log(server, 3);  // the start-up's capabilities, then two notifications

  server.invoke(41, "default");  // no main window yet: parked
  spin_until([&] {
    auto parked = pending->take();
    if (!parked) return false;
    EXPECT_EQ(parked->id, "m1");
    EXPECT_EQ(parked->url, "https://q/c/7");
    return true;
  });

  host::WindowOptions main;
  main.label = "main";
  main.url = "app://localhost/index.html";
  ASSERT_TRUE(app.create_window(main));
  app.clear_calls();
  server.invoke(42, "default");
  EXPECT_TRUE(spin_until([&] { return app.calls().size() == 4; }));
  EXPECT_EQ(app.calls().back(), R"(emit desktop://notification-click {"id":"m2","url":null})");

  quibel::notifications::clear_all(app);
  auto log = server_log(server, 5);
  EXPECT_THAT(std::vector<std::string>(log.begin() + 3, log.end()),
              ::testing::UnorderedElementsAre("close 41", "close 42"));
}

// A page's notification id goes into the log with the click: its line feed stays inside the record.
TEST_F(Clicks, AnIdWithALineFeedWritesNoLineOfItsOwnIntoTheLog) {
  const std::string forged = "2026-01-01T00:00:00.000000Z ERROR quibel_desktop forged record";
  quibel::notifications::native::show(*native, "m1\n" + forged, "Ada", "hello", std::nullopt, std::nullopt);
  server_log(server, 2);  // the capabilities, asked once, then the notification

  host::log::set_filter("info");
  ::testing::internal::CaptureStderr();
  server.invoke(41, "default");
  const bool parked = spin_until([&] { return pending->take().has_value(); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parked);
  EXPECT_THAT(log, HasSubstr("notification click: id=m1\\n" + forged + " url=None\n")) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\n" + forged))) << log;
}

}  // namespace
