// The default-application opener against a handler registered in a temporary XDG folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "deadline.hpp"
#include "host/gio/opener.hpp"
#include "notifications/commands.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

// What `path` holds once it exists, waiting at most the suite's deadline.
std::string wait_for_file(const std::filesystem::path& path) {
  quibel::test::eventually([&] { return std::filesystem::exists(path); });
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Opener, StartsTheSchemesHandlerWithTheWholeUriAsOneArgument) {
  quibel::testing::TempDir tmp;
  const auto data = tmp.path() / "data", config = tmp.path() / "config", out = tmp.path() / "opened";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  const auto handler = tmp.path() / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " << out.string() << ".part && mv "
                         << out.string() << ".part " << out.string() << "\n";
  ::chmod(handler.c_str(), 0700);
  std::ofstream(data / "applications" / "quibel-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/quibeltest;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/quibeltest=quibel-test-browser.desktop\n";
  // Read by GIO once, at its first look-up: this test is the only one of its process.
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  const std::string uri = "quibeltest://host/login?state=a b&x=$(touch /tmp/no)";
  ASSERT_TRUE(host::open_uri(uri));
  EXPECT_EQ(wait_for_file(out), "1|" + uri);

  auto none = host::open_uri("quibel-no-handler://x");
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().empty());
}

// The notification settings with the real program look-up and start: a settings program on the
// PATH that records its arguments, then a PATH holding none.
TEST(NotificationSettings, StartsTheSettingsProgramFoundOnThePathWithItsPage) {
  quibel::testing::TempDir tmp;
  const auto bin = tmp.path() / "bin", out = tmp.path() / "argv";
  std::filesystem::create_directories(bin);
  const auto program = bin / "systemsettings";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s|' \"$0\" \"$#\" \"$@\" > " << out.string() << ".part && /bin/mv "
                         << out.string() << ".part " << out.string() << "\n";
  ::chmod(program.c_str(), 0700);
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  const quibel::notifications::Programs programs{host::find_program, host::start_program};

  ASSERT_TRUE(quibel::notifications::cmd_open_notification_settings("KDE", programs));
  EXPECT_EQ(wait_for_file(out), program.string() + "|1|kcm_notifications|");

  ::setenv("PATH", (tmp.path() / "empty").c_str(), 1);
  auto none = quibel::notifications::cmd_open_notification_settings("GNOME", programs);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "could not open the notification settings: none of gnome-control-center, systemsettings, "
            "systemsettings5, xfce4-notifyd-config, cinnamon-settings and mate-notification-properties is on the PATH");
}

// An empty or relative PATH entry names the shell's working folder or one below it: a settings
// program there is never run, one in an absolute PATH folder is.
TEST(NotificationSettings, SearchesOnlyAbsolutePathEntries) {
  quibel::testing::TempDir tmp;
  const auto cwd = tmp.path() / "cwd", bin = tmp.path() / "bin", out = tmp.path() / "argv";
  const auto ran_here = tmp.path() / "ran-in-the-working-folder";
  std::filesystem::create_directories(cwd / "rel");
  std::filesystem::create_directories(bin);
  for (const auto& stranger : {cwd / "gnome-control-center", cwd / "rel" / "gnome-control-center"}) {
    std::ofstream(stranger) << "#!/bin/sh\n: > " << ran_here.string() << "\n";
    ::chmod(stranger.c_str(), 0700);
  }
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  const auto saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  ::setenv("PATH", (":rel::" + bin.string()).c_str(), 1);
  const quibel::notifications::Programs programs{host::find_program, host::start_program};

  auto none = quibel::notifications::cmd_open_notification_settings("GNOME", programs);
  EXPECT_FALSE(none);

  const auto program = bin / "gnome-control-center";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s|' \"$0\" \"$#\" \"$@\" > " << out.string() << ".part && /bin/mv "
                         << out.string() << ".part " << out.string() << "\n";
  ::chmod(program.c_str(), 0700);
  auto found = quibel::notifications::cmd_open_notification_settings("GNOME", programs);
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_TRUE(found);
  if (found) {
    EXPECT_EQ(wait_for_file(out), program.string() + "|1|notifications|");
  }
  std::filesystem::current_path(saved_cwd);
  EXPECT_FALSE(std::filesystem::exists(ran_here));
}

}  // namespace
