// The README's run command (scripts/run.sh) as a new user meets it, on an existing development build
// (QUIBEL_RUN_BUILD_DIR) with a fresh HOME: without a display it brings a virtual one, a session bus,
// a keyring and the stand-in browser of its own, and a browser sign-in from the demo picker comes
// back to the shell; with a display and no browser there, the picker shows the failed sign-in. The
// pages are read and pressed over the accessibility bus, as a screen reader would; the demo pages
// report what they hold to the run's dev service. Each run is stopped as Ctrl-C stops it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.hpp"
#include "deadline.hpp"
#include "desktop.hpp"
#include "host/core/glib_ref.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quibel::testing::read_bytes;

const fs::path kRunScript = QUIBEL_RUN_SCRIPT;
const fs::path kBuildDir = QUIBEL_BUILD_DIR_PATH;
constexpr const char* kIdentifier = QUIBEL_IDENTIFIER;
constexpr const char* kSignInButton = "Sign in with the browser";
constexpr const char* kRunEntry = "ai.quibel.desktop.dev.desktop";

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds base = 60s) {
  const auto until = std::chrono::steady_clock::now() + quibel::test::deadline(base);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

std::chrono::seconds limit(std::chrono::seconds base) {
  return std::chrono::duration_cast<std::chrono::seconds>(quibel::test::deadline(base));
}

// The pid of the process that owns `name` on this process's session bus, or 0.
pid_t owner_of(const char* name) {
  GError* raw = nullptr;
  host::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  host::GErrorPtr error(raw);
  if (!bus) return 0;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Whether a process of session `sid` still runs.
bool session_alive(pid_t sid) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getsid(pid) == sid && e2e::alive(pid)) return true;
  }
  return false;
}

class RunCommand : public ::testing::Test {
 protected:
  // Starts run.sh in a session of its own, with a fresh HOME and XDG folders; `extra` entries
  // replace the environment's, a bare name removes one.
  void start(std::vector<std::string> extra) {
    std::vector<std::string> env = home_env();
    env.insert(env.end(), {"QUIBEL_RUN_BUILD_DIR=" + kBuildDir.string(), "QUIBEL_LOG=debug", "QUIBEL_LOG_STYLE=never",
                           "NO_AT_BRIDGE"});
    env.insert(env.end(), extra.begin(), extra.end());
    run_ = std::make_unique<e2e::Child>(kRunScript, env, std::vector<std::string>{}, output_, true);
    ASSERT_GT(run_->pid(), 0);
  }

  // The test's own HOME and XDG folders (made here), for the run and what the test starts beside it.
  std::vector<std::string> home_env() const {
    const fs::path home = root_.path() / "home";
    fs::create_directories(home);
    fs::create_directories(root_.path() / "run");
    fs::permissions(root_.path() / "run", fs::perms::owner_all);
    return {"HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_STATE_HOME=" + (home / ".local/state").string(),
            "XDG_RUNTIME_DIR=" + (root_.path() / "run").string()};
  }

  std::string output() const { return read_bytes(output_); }

  // What follows `prefix` on the first line of the run's output that begins with it.
  std::string wait_line(const std::string& prefix) const {
    std::string found;
    eventually([&] {
      const std::string text = "\n" + output();
      const auto at = text.find("\n" + prefix);
      if (at == std::string::npos) return !run_->running();
      const auto from = at + 1 + prefix.size();
      found = text.substr(from, text.find('\n', from) - from);
      return true;
    });
    return found;
  }

  // The dev service's origin as the run names it, and its port.
  int service_port() const {
    const std::string line = wait_line("run: demo service on http://127.0.0.1:");
    return std::atoi(line.c_str());
  }

  json reports(int port) const {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    auto answer = client.Get("/__devserver/reports");
    if (!answer || answer->status != 200) return json::array();
    return json::parse(answer->body, nullptr, false);
  }

  json wait_report(int port, const std::function<bool(const json&)>& match) const {
    json found;
    eventually([&] {
      const json all = reports(port);
      for (const auto& r : all.is_array() ? all : json::array()) {
        if (match(r)) found = r;
      }
      return !found.is_null();
    });
    return found;
  }

  pid_t wait_shell() const {
    pid_t pid = 0;
    eventually([&] { return (pid = owner_of(kIdentifier)) > 0 || !run_->running(); });
    return pid;
  }

  std::string screen(pid_t pid) const {
    std::string text;
    for (const auto& a : e2e::accessibles_of(pid)) {
      text += a.role + " '" + a.name + "' '" + a.text + "'" + (a.value ? " value " + std::to_string(*a.value) : "") + "\n";
    }
    return text;
  }

  // The shell was started as from the run's desktop entry (as GIO starts a program from one), which
  // its launcher badge then names: the entry's path, and the pid it was started as.
  void expect_started_from_the_run_entry(pid_t shell) const {
    std::map<std::string, std::string> env;
    const std::string all = read_bytes("/proc/" + std::to_string(shell) + "/environ");
    for (std::size_t at = 0; at < all.size();) {
      const auto end = std::min(all.find('\0', at), all.size());
      const std::string entry = all.substr(at, end - at);
      if (const auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
      at = end + 1;
    }
    EXPECT_EQ(env["GIO_LAUNCHED_DESKTOP_FILE"], (root_.path() / "home/.local/share/applications" / kRunEntry).string());
    EXPECT_EQ(env["GIO_LAUNCHED_DESKTOP_FILE_PID"], std::to_string(shell));
  }

  // Ends the run as Ctrl-C does and checks that it undid what it set up: the entry is gone, and no
  // list of defaults names it (the user had no quibel handler before).
  void stop_run() {
    const pid_t session = run_->pid();
    EXPECT_NE(run_->interrupt(limit(60s)), -1) << "the run did not end on Ctrl-C\n" << output();
    EXPECT_TRUE(eventually([&] { return !session_alive(session); }, 30s)) << "a process of the run outlived it";
    EXPECT_FALSE(fs::exists(root_.path() / "home/.local/share/applications" / kRunEntry))
        << "the run's quibel handler stayed";
    for (const char* list : {"home/.config/mimeapps.list", "home/.local/share/applications/mimeapps.list"}) {
      if (!fs::exists(root_.path() / list)) continue;
      const std::string text = read_bytes(root_.path() / list);
      EXPECT_EQ(text.find(kRunEntry), std::string::npos) << list << " names the removed entry:\n" << text;
    }
  }

  fs::path path(const std::string& name) const { return root_.path() / name; }

  quibel::testing::TempDir root_;
  fs::path output_ = root_.path() / "run.out";
  std::unique_ptr<e2e::Child> run_;
};

// The splash's bar rose through at least two values short of full.
bool moved(const std::vector<double>& values) {
  std::vector<double> between;
  for (double v : values) {
    if (v > 0 && v < 100 && (between.empty() || v > between.back())) between.push_back(v);
  }
  return between.size() >= 2;
}

TEST_F(RunCommand, WithoutADisplayTheSplashMovesAndASignInComesBackThroughTheStandInBrowser) {
  // The manifest and one file of the demo bundle come slowly, so the splash's states can be read.
  start({"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
         "QUIBEL_RUN_DEVSERVER_OPTIONS=--fault bundle.json=slow:4000 --fault assets/demo.js=slow:8000"});
  const std::string line = wait_line("run: virtual display ");
  const auto comma = line.find(", session bus ");
  ASSERT_NE(comma, std::string::npos) << output();
  // This process joins the run's display and session bus, as a screen reader on that desktop would.
  setenv("DISPLAY", line.substr(0, comma).c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", line.substr(comma + 14).c_str(), 1);
  const int port = service_port();
  ASSERT_GT(port, 0) << output();
  const pid_t shell = wait_shell();
  ASSERT_GT(shell, 0) << output();
  expect_started_from_the_run_entry(shell);
  ASSERT_FALSE(e2e::accessibility_bus_address(limit(60s)).empty()) << output();

  bool checking = false;
  std::vector<double> values;
  const bool seen = eventually([&] {
    for (const auto& a : e2e::accessibles_of(shell)) {
      checking = checking || a.text == "Checking for updates…";
      if (a.value && (values.empty() || values.back() != *a.value)) values.push_back(*a.value);
    }
    return checking && moved(values);
  });
  std::string bar;
  for (double v : values) bar += std::to_string(v) + " ";
  EXPECT_TRUE(seen) << "checking: " << checking << ", the bar read: " << bar << "\n" << output();

  ASSERT_TRUE(eventually([&] { return e2e::press_button(shell, kSignInButton); }))
      << "no button '" << kSignInButton << "':\n" << screen(shell) << output();
  const json index = wait_report(port, [](const json& r) { return r.value("page", "") == "index" && r.contains("session"); });
  ASSERT_FALSE(index.is_null()) << reports(port).dump() << "\n" << output();
  EXPECT_GT(index["session"].value("accessTokenLength", 0), 0) << index.dump();
  EXPECT_GT(index["session"].value("sessionTokenLength", 0), 0) << index.dump();
  EXPECT_EQ(index["session"].value("workspaceSlug", ""), "acme") << index.dump();

  stop_run();
}

TEST_F(RunCommand, WithADisplayAndNoBrowserThePickerShowsTheFailedSignIn) {
  // The display and session bus are the test's own (a desktop with no browser); the accessibility
  // bus is started on it, as a desktop session does.
  // Its socket lies in the test's own runtime folder, where no other test's launcher removes it.
  e2e::Child bus(fs::path("/usr/libexec/at-spi-bus-launcher"), home_env(), {"--launch-immediately"}, path("a11y.log"));
  const std::string a11y = e2e::accessibility_bus_address(limit(60s));
  ASSERT_FALSE(a11y.empty()) << read_bytes(path("a11y.log"));
  // Not the one a launcher of another test may have left on the shared display's root window.
  start({"AT_SPI_BUS_ADDRESS=" + a11y});
  const int port = service_port();
  ASSERT_GT(port, 0) << output();
  const pid_t shell = wait_shell();
  ASSERT_GT(shell, 0) << output();
  expect_started_from_the_run_entry(shell);

  ASSERT_TRUE(eventually([&] { return e2e::press_button(shell, kSignInButton); }))
      << "no button '" << kSignInButton << "':\n" << screen(shell) << output();
  const json failed = wait_report(port, [](const json& r) {
    return r.value("page", "") == "workspace-picker" && r.value("signIn", "") == "failed";
  });
  ASSERT_FALSE(failed.is_null()) << reports(port).dump() << "\n" << output();
  const std::string error = failed.value("error", "");
  EXPECT_FALSE(error.empty()) << failed.dump();
  // The page shows why.
  EXPECT_TRUE(eventually([&] {
    const auto all = e2e::accessibles_of(shell);
    return std::any_of(all.begin(), all.end(), [&](const e2e::Accessible& a) {
      return !error.empty() && a.text.find(error) != std::string::npos;
    });
  })) << screen(shell);

  stop_run();
}

}  // namespace
