#include <gtest/gtest.h>

#include "host/testing/fake_app.hpp"
#include "notifications/click.hpp"
#include "notifications/commands.hpp"

namespace {

using quibel::notifications::NotificationClick;
using quibel::notifications::PendingNotificationClick;

host::WindowOptions main_window() {
  host::WindowOptions o;
  o.label = "main";
  o.url = "app://localhost/index.html";
  return o;
}

TEST(NotificationClicks, ReachThePageWithAMainWindowAndWaitWithoutOne) {
  host::testing::FakeApp app;
  auto pending = std::make_shared<PendingNotificationClick>();
  quibel::notifications::deliver_click(app, {"lost", std::nullopt});  // no window, no parking state
  EXPECT_TRUE(app.calls().empty());

  app.manage(pending);
  quibel::notifications::deliver_click(app, {"first", "https://x/1"});
  quibel::notifications::deliver_click(app, {"second", "https://x/2"});
  EXPECT_TRUE(app.calls().empty());
  EXPECT_EQ(quibel::notifications::cmd_take_pending_notification_click(*pending).dump(),
            R"({"id":"second","url":"https://x/2"})");
  EXPECT_TRUE(quibel::notifications::cmd_take_pending_notification_click(*pending).is_null());

  quibel::notifications::deliver_click(app, {"parked", std::nullopt});
  quibel::notifications::clear_all(app);
  EXPECT_FALSE(pending->take());

  ASSERT_TRUE(app.create_window(main_window()));
  app.fake_window("main")->fail("show");
  app.clear_calls();
  quibel::notifications::deliver_click(app, {"n", std::nullopt});
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"window main show", "window main unminimize", "window main focus",
                                                    R"(emit desktop://notification-click {"id":"n","url":null})"}));
  EXPECT_FALSE(pending->take());
}

struct Plugin : host::Notifications {
  std::vector<std::string> shown;
  std::string failure;
  host::VoidResult show(const std::string& title, const std::string& body) override {
    if (!failure.empty()) return quibel::err(failure);
    shown.push_back(title + "|" + body);
    return {};
  }
};

TEST(NotificationCommands, ShowTitleAndBodyAndWordTheirFailures) {
  Plugin plugin;
  EXPECT_TRUE(quibel::notifications::cmd_show_native_notification(plugin, "Title", "Body"));
  EXPECT_EQ(plugin.shown, (std::vector<std::string>{"Title|Body"}));
  plugin.failure = "The name org.freedesktop.Notifications was not provided";
  auto failed = quibel::notifications::cmd_show_native_notification(plugin, "T", "B");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "notification plugin: The name org.freedesktop.Notifications was not provided");

  EXPECT_EQ(quibel::notifications::cmd_notification_authorization(), "unknown");
  std::string opened;
  auto settings = quibel::notifications::cmd_open_notification_settings([&opened](const std::string& uri) -> host::VoidResult {
    opened = uri;
    return quibel::err(std::string("no handler"));
  });
  EXPECT_EQ(opened, "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=ai.quibel.desktop");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "could not open " + opened + ": no handler");
}

}  // namespace
