/*
 * Tests for the notification module over a fake app. They cover how a clicked notification reaches
 * the page or waits in a parking slot, how page text is quoted in the log, the plugin path that
 * only shows title and body, and which settings program opens for a desktop. They also cover the
 * native path through a notification centre. FakeCenter records each call and holds capability
 * questions until a test answers them, possibly from another thread. NativePath installs that
 * centre through install_native_delegate and keeps the response handler that tests use to play
 * back clicks. log_of captures stderr at debug level.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deadline.hpp"
#include "host/log.hpp"
#include "host/testing/fake_app.hpp"
#include "notifications/click.hpp"
#include "notifications/commands.hpp"
#include "notifications/native.hpp"
#include "support/path_search.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using quibel::notifications::NotificationClick;
using quibel::notifications::PendingNotificationClick;
namespace native = quibel::notifications::native;
using Authorization = native::Authorization;
using Capabilities = quibel::Result<std::vector<std::string>, std::string>;

// The main window's options; the click handlers bring the window labelled main forward.
host::WindowOptions main_window() {
  host::WindowOptions o;
  o.label = "main";
  o.url = "app://localhost/index.html";
  return o;
}

// What `fn` logged at any level.
template <class F>
std::string log_of(F fn) {
  // debug lets every level through, and the filter is set back to info once fn has returned.
  host::log::set_filter("debug");
  ::testing::internal::CaptureStderr();
  fn();
  std::string out = ::testing::internal::GetCapturedStderr();
  host::log::set_filter("info");
  return out;
}

TEST(NotificationClicks, ReachThePageWithAMainWindowAndWaitWithoutOne) {
  host::testing::FakeApp app;
  auto pending = std::make_shared<PendingNotificationClick>();
  // With neither a main window nor a PendingNotificationClick managed, the click is dropped
  // without any call.
  quibel::notifications::deliver_click(app, {"lost", std::nullopt});  // no window, no parking state
  EXPECT_TRUE(app.calls().empty());

  app.manage(pending);
  // Parked clicks are not queued: the second replaces the first, and one take empties the slot, so
  // the next take gives null.
  quibel::notifications::deliver_click(app, {"first", "https://x/1"});
  quibel::notifications::deliver_click(app, {"second", "https://x/2"});
  EXPECT_TRUE(app.calls().empty());
  EXPECT_EQ(quibel::notifications::cmd_take_pending_notification_click(*pending).dump(),
            R"({"id":"second","url":"https://x/2"})");
  EXPECT_TRUE(quibel::notifications::cmd_take_pending_notification_click(*pending).is_null());

  quibel::notifications::deliver_click(app, {"parked", std::nullopt});
  // clear_all also drops a parked click.
  quibel::notifications::clear_all(app);
  EXPECT_FALSE(pending->take());

  ASSERT_TRUE(app.create_window(main_window()));
  // A failing show does not stop the emit: the click still reaches the page, and nothing is parked
  // once it was delivered.
  app.fake_window("main")->fail("show");
  app.clear_calls();
  quibel::notifications::deliver_click(app, {"n", std::nullopt});
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"window main show", "window main unminimize", "window main focus",
                                                    R"(emit desktop://notification-click {"id":"n","url":null})"}));
  EXPECT_FALSE(pending->take());
}

TEST(NotificationClicks, TheLogQuotesThePagesTextsSoTheyCannotForgeLines) {
  EXPECT_EQ(quibel::notifications::debug_form(std::nullopt), "None");
  EXPECT_EQ(quibel::notifications::debug_form(std::string("https://x/é")), "Some(\"https://x/é\")");
  EXPECT_EQ(quibel::notifications::debug_form(std::string("a\"b\\c\nd\re\tf\x01g\x7f")),
            R"(Some("a\"b\\c\nd\re\tf\u{1}g\u{7f}"))");
  // The explicit length 3 keeps the NUL inside the string, and it comes out as \0.
  EXPECT_EQ(quibel::notifications::debug_form(std::string("x\0y", 3)), R"(Some("x\0y"))");
}

// A notifications backend for these tests: a non-empty failure makes every show fail with that
// text, and otherwise it records title and body joined by |.
struct Plugin : host::Notifications {
  std::vector<std::string> shown;
  std::string failure;
  host::VoidResult show(const std::string& title, const std::string& body) override {
    if (!failure.empty()) return quibel::err(failure);
    shown.push_back(title + "|" + body);
    return {};
  }
};

TEST(NotificationCommands, OnThePluginsPathShowTitleAndBodyAndDoNothingElse) {
  Plugin plugin;
  EXPECT_TRUE(quibel::notifications::cmd_show_native_notification(plugin, "Title", "Body"));
  EXPECT_EQ(plugin.shown, (std::vector<std::string>{"Title|Body"}));
  plugin.failure = "The name org.freedesktop.Notifications was not provided";
  // The command puts "notification plugin: " in front of the plugin's error.
  auto failed = quibel::notifications::cmd_show_native_notification(plugin, "T", "B");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "notification plugin: The name org.freedesktop.Notifications was not provided");

  host::testing::FakeApp app;
  // With no native delegate installed, authorization reads "unknown". The request, clear and
  // clear_all calls leave no log line at any level and no app call.
  EXPECT_FALSE(native::is_active(app));
  EXPECT_EQ(quibel::notifications::cmd_notification_authorization(app), "unknown");
  const std::string log = log_of([&] {
    quibel::notifications::cmd_request_notification_authorization(app);
    quibel::notifications::cmd_clear_native_notification(app, "t");
    quibel::notifications::clear_all(app);
  });
  EXPECT_EQ(log, "");
  EXPECT_TRUE(app.calls().empty());
}

// The error lists every candidate in the fixed fallback order used when no listed desktop has its
// program installed.
constexpr const char* kNoSettingsProgram =
    "could not open the notification settings: none of gnome-control-center, systemsettings, systemsettings5, "
    "xfce4-notifyd-config, cinnamon-settings and mate-notification-properties is on the PATH";

// Each desktop's own settings program first, in the order XDG_CURRENT_DESKTOP lists the desktops,
// then any other that is installed; the programs are files in a PATH folder of the test's own.
TEST(NotificationSettings, StartsThePanelOfTheRunningDesktopFirst) {
  using Installed = std::vector<std::string>;
  // The first desktop in the colon-separated XDG_CURRENT_DESKTOP list whose program is installed
  // wins, so "XFCE:GNOME" with both installed starts the XFCE tool. Unknown names such as "ubuntu"
  // are passed over. Failing all of them, the first installed program in the fixed order starts:
  // "MATE" with only cinnamon-settings and xfce4-notifyd-config starts the latter.
  const struct {
    const char* desktop;
    Installed installed;
    std::string started;  // the argv without the folder, joined by blanks; "" when nothing starts
  } cases[] = {
      {"GNOME", {"gnome-control-center", "systemsettings"}, "gnome-control-center notifications"},
      {"ubuntu:GNOME", {"gnome-control-center"}, "gnome-control-center notifications"},
      {"KDE", {"gnome-control-center", "systemsettings"}, "systemsettings kcm_notifications"},
      {"KDE", {"gnome-control-center", "systemsettings5"}, "systemsettings5 kcm_notifications"},
      {"KDE", {"gnome-control-center"}, "gnome-control-center notifications"},
      {"XFCE", {"systemsettings", "gnome-control-center", "xfce4-notifyd-config"}, "xfce4-notifyd-config"},
      {"XFCE", {"systemsettings", "gnome-control-center"}, "gnome-control-center notifications"},
      {"X-Cinnamon", {"gnome-control-center", "cinnamon-settings"}, "cinnamon-settings notifications"},
      {"MATE", {"gnome-control-center", "mate-notification-properties"}, "mate-notification-properties"},
      {"MATE",
       {"mate-notification-properties", "cinnamon-settings", "xfce4-notifyd-config"},
       "mate-notification-properties"},
      {"MATE", {"cinnamon-settings", "xfce4-notifyd-config"}, "xfce4-notifyd-config"},
      {"XFCE:GNOME", {"gnome-control-center", "xfce4-notifyd-config"}, "xfce4-notifyd-config"},
      {"GNOME:XFCE", {"gnome-control-center", "xfce4-notifyd-config"}, "gnome-control-center notifications"},
      {"", {"systemsettings5"}, "systemsettings5 kcm_notifications"},
      {"", {"cinnamon-settings", "mate-notification-properties"}, "cinnamon-settings notifications"},
      {"GNOME-Classic:GNOME", {"systemsettings"}, "systemsettings kcm_notifications"},
      {"GNOME", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desktop) + " " + ::testing::PrintToString(c.installed));
    quibel::testing::TempDir bin;
    for (const auto& name : c.installed) {
      quibel::testing::write_bytes(bin.path() / name, "#!/bin/sh\n");
      ::chmod((bin.path() / name).c_str(), 0700);
    }
    std::string started;
    // find searches only the test's folder as PATH, so programs on the machine cannot be picked.
    // start only records the argv, so nothing runs.
    quibel::notifications::Programs programs{
        [&](const std::string& name) { return quibel::support::find_on_path(name, bin.path().string()); },
        [&](const std::vector<std::string>& argv) -> host::VoidResult {
          for (const auto& a : argv) started += (started.empty() ? "" : " ") + a;
          return {};
        }};
    auto opened = quibel::notifications::cmd_open_notification_settings(c.desktop, programs);
    // Programs start by full path, so the expected text is the folder joined with the program and
    // its argument, as "<folder>/gnome-control-center notifications".
    EXPECT_EQ(started, c.started.empty() ? "" : (bin.path() / c.started).string());
    if (c.started.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), kNoSettingsProgram);
    } else {
      EXPECT_TRUE(opened);
    }
  }

  // Found but not startable: the system's reason, and no second program.
  for (const auto& [desktop, text] : {std::pair{"GNOME", "gnome-control-center notifications"},
                                      std::pair{"XFCE", "xfce4-notifyd-config"}}) {
    int starts = 0;
    // find always succeeds and start always fails. The error joins the program text with the
    // system's reason, and exactly one start is tried, so a failing start does not fall through to
    // the next program.
    auto failed = quibel::notifications::cmd_open_notification_settings(
        desktop, {[](const std::string& name) -> std::optional<std::string> { return "/bin/" + name; },
                  [&starts](const std::vector<std::string>&) -> host::VoidResult {
                    ++starts;
                    return quibel::err(std::string("Permission denied"));
                  }});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::string("could not open ") + text + ": Permission denied");
    EXPECT_EQ(starts, 1);
  }
}

// A centre whose answers the test gives by hand.
class FakeCenter final : public host::NotificationCenter {
 public:
  // A fixed availability text, which the "delegate installed" log line quotes.
  std::string availability() const override { return "org.freedesktop.Notifications is owned by :1.9"; }
  void add(host::NotificationRequest request, std::function<void(host::PostOutcome)> done) override {
    calls.push_back("add " + request.identifier);
    // The done callback of each add is kept, so a test can deliver the posting's outcome later and
    // more than once.
    adds.emplace_back(std::move(request), std::move(done));
  }
  void remove(const std::string& identifier) override { calls.push_back("remove " + identifier); }
  void remove_all() override { calls.push_back("remove_all"); }
  void capabilities(std::function<void(Capabilities)> done) override {
    // The lock and notify_all let answer(), which may run on another thread, wait until this
    // question has been asked.
    std::lock_guard lock(mutex_);
    calls.push_back("capabilities");
    asks_.push_back(std::move(done));
    asked_.notify_all();
  }

  // Answers the n-th question for the capabilities (from 0), waiting for it to be asked.
  void answer(std::size_t n, Capabilities capabilities) {
    std::function<void(Capabilities)> done;
    {
      std::unique_lock lock(mutex_);
      // Waits up to the test deadline for at least n+1 questions. On timeout the failure is
      // recorded and nothing is answered.
      if (!asked_.wait_for(lock, quibel::test::deadline(), [&] { return asks_.size() > n; })) {
        ADD_FAILURE() << "question " << n << " was never asked";
        return;
      }
      // The callback is copied under the lock and run outside it, so code it runs can ask again
      // without blocking on mutex_. The same question can also be answered twice.
      done = asks_[n];
    }
    done(std::move(capabilities));
  }
  std::size_t asked() {
    std::lock_guard lock(mutex_);
    return asks_.size();
  }

  // Only asks_ is guarded by mutex_; calls and adds are read and written from the test's thread.
  std::vector<std::string> calls;
  std::vector<std::pair<host::NotificationRequest, std::function<void(host::PostOutcome)>>> adds;

 private:
  std::mutex mutex_;
  std::condition_variable asked_;
  std::vector<std::function<void(Capabilities)>> asks_;
};

class NativePath : public ::testing::Test {
 protected:
  // Installs `center`, keeping the handler its factory was given.
  void install() {
    // The factory counts its runs, keeps the handler it receives for playing back responses, and
    // returns the shared centre.
    quibel::notifications::install_native_delegate(app, [this](host::NotificationResponseHandler handler) {
      ++connects;
      on_response = std::move(handler);
      return quibel::Result<std::shared_ptr<host::NotificationCenter>, std::string>(center);
    });
  }

  host::testing::FakeApp app;
  std::shared_ptr<FakeCenter> center = std::make_shared<FakeCenter>();
  host::NotificationResponseHandler on_response;
  int connects = 0;
};

TEST_F(NativePath, InstallsOnceWhenTheServiceIsThereAndLogsWhichPathAndWhy) {
  const std::string refused = log_of([&] {
    // A factory that fails leaves the plugin's path in use, logs the reason under the
    // notifications target, and keeps is_active false.
    quibel::notifications::install_native_delegate(app, [](host::NotificationResponseHandler) {
      return quibel::Result<std::shared_ptr<host::NotificationCenter>, std::string>(
          quibel::err(std::string("org.freedesktop.Notifications is neither running nor startable on the session bus")));
    });
  });
  EXPECT_THAT(refused, HasSubstr("quibel_desktop_lib::notifications "));
  EXPECT_THAT(refused, HasSubstr("notifications: using the notification plugin's path (org.freedesktop.Notifications "
                                 "is neither running nor startable on the session bus)"));
  EXPECT_FALSE(native::is_active(app));

  const std::string installed = log_of([&] { install(); });
  EXPECT_THAT(installed, HasSubstr("notifications: notification centre delegate installed "
                                   "(org.freedesktop.Notifications is owned by :1.9)"));
  EXPECT_TRUE(native::is_active(app));
  EXPECT_EQ(native::center(app), center);
  // The start-up asks the service what it supports, and logs it when it arrives.
  ASSERT_EQ(center->asked(), 1u);
  // Answering the start-up question logs the capabilities joined by commas.
  const std::string authorized = log_of([&] { center->answer(0, std::vector<std::string>{"actions", "body-markup"}); });
  EXPECT_THAT(authorized, HasSubstr("quibel_desktop_lib::notifications::native"));
  EXPECT_THAT(authorized, HasSubstr("notifications: authorization authorized (capabilities: actions, body-markup)"));
  // Answering question 0 again with an error logs authorization unknown with that error.
  EXPECT_THAT(log_of([&] { center->answer(0, quibel::err(std::string("Process received signal 5"))); }),
              HasSubstr("notifications: authorization unknown (Process received signal 5)"));

  // A second install does not run the factory again.
  install();
  EXPECT_EQ(connects, 1);  // the path never changes once chosen
}

TEST_F(NativePath, RequestsAreIdentifiedByTheTagElseTheIdAndCarryTheIdAndAnyUrl) {
  const std::optional<std::string> none;
  struct Row {
    std::optional<std::string> tag, url;
    std::string identifier;
    std::map<std::string, std::string> user_info;
  } rows[] = {
      {none, none, "m1", {{native::kIdKey, "m1"}}},
      {std::string(), none, "m1", {{native::kIdKey, "m1"}}},
      {std::string("chat-7"), none, "chat-7", {{native::kIdKey, "m1"}}},
      {none, std::string(), "m1", {{native::kIdKey, "m1"}, {native::kUrlKey, ""}}},
      {std::string(), std::string("https://q/c/7"), "m1", {{native::kIdKey, "m1"}, {native::kUrlKey, "https://q/c/7"}}},
      {std::string("chat-7"), std::string("https://q/c/7"), "chat-7",
       {{native::kIdKey, "m1"}, {native::kUrlKey, "https://q/c/7"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("tag " + row.tag.value_or("<absent>") + ", url " + row.url.value_or("<absent>"));
    // An absent or empty tag leaves the id "m1" as the identifier. An empty url is still stored
    // under the url key, while an absent url is left out of user_info.
    auto r = native::request_for("m1", "Ada", "hello", row.url, row.tag);
    EXPECT_EQ(r.identifier, row.identifier);
    EXPECT_EQ(r.title, "Ada");
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.user_info, row.user_info);
  }
  EXPECT_EQ(std::string(native::kIdKey), "ai.quibel.notification.id");
  EXPECT_EQ(std::string(native::kUrlKey), "ai.quibel.notification.url");
}

TEST_F(NativePath, ShowingAnswersAtOnceAndOnlyLogsHowThePostingWent) {
  install();
  // show posts one add and does not wait for its outcome; each row below calls the kept callback
  // by hand.
  native::show(*center, "m1", "Ada", "hello", std::nullopt, std::string("chat-7"));
  ASSERT_EQ(center->adds.size(), 1u);
  struct Row {
    host::PostOutcome::Kind kind;
    std::string error;
    std::string line;  // empty: nothing at warn level
  };
  const std::vector<Row> rows = {
      {host::PostOutcome::Kind::Posted, "", ""},
      {host::PostOutcome::Kind::Refused, "The name org.freedesktop.Notifications was not provided by any .service files",
       "notification not posted: not authorized (The name org.freedesktop.Notifications was not provided by any "
       ".service files)"},
      {host::PostOutcome::Kind::Failed, "Timeout was reached", "notification request failed (Timeout was reached)"},
  };
  for (const auto& row : rows) {
    host::PostOutcome outcome;
    outcome.kind = row.kind;
    outcome.error = row.error;
    const std::string log = log_of([&] { center->adds[0].second(outcome); });
    // Posted logs nothing even at debug level, while Refused and Failed each log their line with
    // the service's error.
    if (row.line.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr("quibel_desktop_lib::notifications::native"));
      EXPECT_THAT(log, HasSubstr(row.line));
    }
  }
  // With no error text, the refusal reads just "not authorized".
  EXPECT_EQ(native::refusal(std::nullopt), "not authorized");
}

TEST_F(NativePath, ADefaultClickWithAnIdReachesThePageAnythingElseIsLoggedAsIgnored) {
  install();
  app.manage(std::make_shared<PendingNotificationClick>());
  ASSERT_TRUE(app.create_window(main_window()));
  // A delivered click first brings main forward with show, unminimize and focus, then emits.
  const std::string front = "window main show|window main unminimize|window main focus|";
  struct Row {
    std::string action;
    std::map<std::string, std::string> user_info;
    std::string delivered;  // the calls, or the ignored line
  } rows[] = {
      {"default", {{native::kIdKey, "m1"}, {native::kUrlKey, "https://q/c/7"}},
       front + R"(emit desktop://notification-click {"id":"m1","url":"https://q/c/7"})"},
      {"default", {{native::kIdKey, "m1"}, {native::kUrlKey, ""}},
       front + R"(emit desktop://notification-click {"id":"m1","url":null})"},
      {"default", {{native::kIdKey, "m1"}}, front + R"(emit desktop://notification-click {"id":"m1","url":null})"},
      {"default", {{native::kIdKey, ""}, {native::kUrlKey, "https://q"}},
       "notification response ignored: action=default default=true"},
      {"default", {{native::kUrlKey, "https://q"}}, "notification response ignored: action=default default=true"},
      {"reply", {{native::kIdKey, "m1"}}, "notification response ignored: action=reply default=false"},
      {"", {}, "notification response ignored: action= default=false"},
  };
  // A click reaches the page only for the "default" action with a non-empty id. An empty url is
  // sent as null, as a missing one is. Any other action, or a missing or empty id, is only logged
  // with the action and whether it was the default.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.delivered);
    app.clear_calls();
    // on_response is the handler the factory received at install.
    const std::string log = log_of([&] { on_response({row.action, row.user_info}); });
    std::string calls;
    for (const auto& c : app.calls()) calls += (calls.empty() ? "" : "|") + c;
    if (row.delivered.starts_with("window")) {
      EXPECT_EQ(calls, row.delivered);
      EXPECT_THAT(log, Not(HasSubstr("ignored")));
    } else {
      EXPECT_EQ(calls, "");
      EXPECT_THAT(log, HasSubstr(row.delivered));
    }
  }
}

TEST_F(NativePath, TheCommandsReachTheCentreAndSignOutClearsEverything) {
  install();
  auto pending = std::make_shared<PendingNotificationClick>();
  app.manage(pending);
  center->calls.clear();
  quibel::notifications::cmd_clear_native_notification(app, "chat-7");
  // With no main window the click is parked, and clear_all then drops it and removes every
  // notification from the centre.
  on_response({"default", {{native::kIdKey, "parked"}}});  // no main window yet
  quibel::notifications::clear_all(app);
  EXPECT_FALSE(pending->take());
  EXPECT_EQ(center->calls, (std::vector<std::string>{"remove chat-7", "remove_all"}));

  // The request asks the centre again as question 1: a capability list logs granted, and an error
  // logs not authorized.
  quibel::notifications::cmd_request_notification_authorization(app);
  ASSERT_EQ(center->asked(), 2u);
  EXPECT_THAT(log_of([&] { center->answer(1, std::vector<std::string>{"body"}); }),
              HasSubstr("notifications: authorization granted"));
  EXPECT_THAT(log_of([&] { center->answer(1, quibel::err(std::string("no reply"))); }),
              HasSubstr("notifications: not authorized (no reply)"));
}

TEST_F(NativePath, ThePermissionIsAuthorizedWhenTheServiceAnswersAndUnknownOtherwise) {
  install();  // question 0: the start-up's
  auto answered = native::query_authorization(*center);
  center->answer(1, std::vector<std::string>{"actions"});
  // Question 1 was answered before the wait, so even a zero timeout sees Authorized.
  EXPECT_EQ(native::authorization(answered, std::chrono::milliseconds(0)), Authorization::Authorized);

  auto refused = native::query_authorization(*center);
  center->answer(2, quibel::err(std::string("no service")));
  // An error answer gives Unknown, not Denied, without waiting out the long deadline.
  EXPECT_EQ(native::authorization(refused, quibel::test::deadline()), Authorization::Unknown);  // at once

  auto silent = native::query_authorization(*center);
  // No answer within 20 ms gives Unknown.
  EXPECT_EQ(native::authorization(silent, std::chrono::milliseconds(20)), Authorization::Unknown);
  center->answer(3, std::vector<std::string>{"actions"});  // too late: nobody waits, nothing breaks

  // Through the command, waiting on this thread while the centre answers from another.
  std::thread answer([this] { center->answer(4, std::vector<std::string>{"actions"}); });
  // The command's own question is number 4, answered from the other thread while this one waits.
  EXPECT_EQ(quibel::notifications::cmd_notification_authorization(app, quibel::test::deadline()), "authorized");
  // Joined before the scope ends, since destroying a joinable std::thread calls std::terminate.
  answer.join();

  const std::pair<Authorization, const char*> names[] = {{Authorization::Authorized, "authorized"},
                                                         {Authorization::Denied, "denied"},
                                                         {Authorization::NotDetermined, "not_determined"},
                                                         {Authorization::Unknown, "unknown"}};
  // Denied and NotDetermined are not produced anywhere in these tests; only their names are
  // checked here.
  for (auto [value, name] : names) EXPECT_EQ(native::to_string(value), name);
}

}  // namespace
