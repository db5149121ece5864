// The notification, deep-link and updater families.

#include <mutex>
#include <vector>

#include "platform_fixture.hpp"
#include "host/notifications.hpp"

namespace {

using namespace platform_test;

// The notification service the shell sets up, as the commands see it.
class RecordedNotifications final : public host::Notifications {
 public:
  // Each shown notification is kept as a (title, body) pair. An empty VoidResult answers success.
  // The lock guards `shown` against the test reading it at the same time.
  host::VoidResult show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    shown.emplace_back(title, body);
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
};

TEST(PlatformCommands, NotificationsDeepLinksAndUpdates) {
  // Managing this service replaces the shell's one, so notification commands record here instead
  // of reaching the desktop.
  auto notes = std::make_shared<RecordedNotifications>();
  harness::app().manage<host::Notifications>(notes);
  json out = run_in("main", R"JS(
    var out = {};
    out.granted = await call("notification.is_permission_granted");
    out.asked = await call("notification.request_permission");
    out.notify = await call("notification.notify", { options: { title: "Ada", body: "hello" } });
    out.batch = await call("notification.batch", { notifications: [{ title: "one" }, { title: "two", body: "2" }] });
    out.untitled = await call("notification.notify", { options: { body: "x" } });
    out.channels = await call("notification.list_channels");
    out.link = await call("deep-link.get_current");
    out.register = await call("deep-link.register", { scheme: "evil" });
    out.check = await call("updater.check");
    out.install = await call("updater.install", { rid: 999 });
    return out;
  )JS");
  EXPECT_EQ(out["granted"], ok(true));
  EXPECT_EQ(out["asked"], ok("granted"));
  EXPECT_EQ(out["notify"], ok(nullptr));
  // A batch shows each notification in order; one without a body is recorded with an empty body.
  EXPECT_EQ(out["batch"], ok(nullptr));
  // A notification without a title fails argument checking and shows nothing.
  EXPECT_EQ(out["untitled"],
            failed("invalid args `options.title` for command `notification.notify`: missing required key options.title"));
  EXPECT_EQ(out["channels"], failed("notification.list_channels is not available on Linux"));
  EXPECT_EQ(out["link"], ok(nullptr));
  // deep-link.register is no known command at all, so it answers not_found rather than failed.
  EXPECT_EQ(out["register"], not_found("deep-link.register"));
  EXPECT_EQ(out["check"], failed("no updater is configured"));
  // No resource has the id 999, so the install is refused before anything else.
  EXPECT_EQ(out["install"], failed("resource id 999 is invalid"));
  std::lock_guard lock(notes->mutex);
  // Only the three valid notifications appear, in call order; the untitled one is absent.
  EXPECT_EQ(notes->shown, (std::vector<std::pair<std::string, std::string>>{{"Ada", "hello"}, {"one", ""}, {"two", "2"}}));
}

}  // namespace

int main(int argc, char** argv) { return platform_test::run(argc, argv); }
