// The assembled shell (its dispatcher, schemes, setup and windows, as the executable builds them) on
// a private session bus, with the desktop services a user's session has, driven from a page of
// app://localhost in the window "main":
//
//   desktop_services_test notifications   a real notification server (dunst): a notification shows
//                                         its title and body, a second with the same tag replaces it,
//                                         and invoking it brings the click to the page
//   desktop_services_test tray            a StatusNotifierWatcher of the test's own: the tray item
//                                         registers with it, menu included; a click on a disabled
//                                         entry does nothing, one on an enabled entry acts
//   desktop_services_test tray-unanswered the same watcher leaving the first registration
//                                         unanswered, as an item that never hears back is left: the
//                                         tray registers again, and that item is whole
//
// Run it under dbus-run-session and an X display. It prints one line per check and ends with the
// counts; its status is 0 when every check held.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "deadline.hpp"
#include "host/gtk/run.hpp"
#include "integration/bus_probe.hpp"
#include "main/assembly.hpp"
#include "main/backends.hpp"
#include "main/commands.hpp"
#include "test_page.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

using json = host::Json;

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
var ipc = window.__QUIBEL_IPC__;
function report(name, value) { return ipc.invoke("e2e_report", { name: name, value: value }); }
// Shows a notification, then asks for the permission: that answer comes after the service has
// been asked to show it.
window.e2eShow = async function (n) {
  try {
    await ipc.invoke("cmd_show_native_notification", n);
    await report("shown " + n.id, await ipc.invoke("cmd_notification_authorization"));
  } catch (e) {
    await report("shown " + n.id, { rejected: e });
  }
};
window.e2eClear = async function (tag) {
  await ipc.invoke("cmd_clear_native_notification", { tag: tag });
  await report("cleared " + tag, true);
};
(async function () {
  await ipc.listen("desktop://notification-click", function (e) { report("click", e.payload); });
  await ipc.listen("auth:signed-out", function () { report("signed-out", true); });
  await report("ready", true);
})();
</script></body></html>)HTML";

// What the page reported, by name; the newest value of each and how often it came.
class Reports {
 public:
  void put(const std::string& name, json value) {
    {
      std::lock_guard lock(mutex_);
      reports_[name] = std::move(value);
      ++times_[name];
    }
    changed_.notify_all();
  }
  // The newest value once `name` came `times` times.
  std::optional<json> wait(const std::string& name, int times = 1) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, quibel::test::deadline(), [&] { return times_[name] >= times; })) return std::nullopt;
    return reports_[name];
  }
  int times(const std::string& name) {
    std::lock_guard lock(mutex_);
    return times_[name];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json> reports_;
  std::map<std::string, int> times_;
};

// The desktop's keychain with its removals counted: a sign-out removes the session's items.
class CountingKeychain final : public host::Keychain {
 public:
  explicit CountingKeychain(std::shared_ptr<host::Keychain> keychain) : keychain_(std::move(keychain)) {}
  Read read(const std::string& service, const std::string& account) override { return keychain_->read(service, account); }
  Done write(const std::string& service, const std::string& account, std::string_view secret) override {
    return keychain_->write(service, account, secret);
  }
  Done remove(const std::string& service, const std::string& account) override {
    ++removals_;
    return keychain_->remove(service, account);
  }
  int removals() const { return removals_.load(); }

 private:
  std::shared_ptr<host::Keychain> keychain_;
  std::atomic<int> removals_{0};
};

class Checks {
 public:
  bool check(bool ok, const std::string& what) {
    std::cout << (ok ? "ok: " : "FAIL: ") << what << std::endl;
    (ok ? passed_ : failed_) += 1;
    return ok;
  }
  int failed() const { return failed_; }
  void summary() const {
    std::cout << "desktop_services_test: " << passed_ << " passed, " << failed_ << " failed" << std::endl;
  }

 private:
  int passed_ = 0;
  int failed_ = 0;
};

using desktop_test::eventually;

bool has_owner(GDBusConnection* c, const char* name) {
  GVariant* reply = desktop_test::call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "NameHasOwner", g_variant_new("(s)", name));
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// ---- notifications -------------------------------------------------------------------------------

// dunst, started by the test with a configuration of its own: markup on, nothing expires. It is
// read and driven through its own interface on the bus, as its dunstctl does.
class Dunst {
 public:
  explicit Dunst(const std::filesystem::path& dir) : bus_(desktop_test::new_session_connection()) {
    const auto config = dir / "dunstrc";
    std::ofstream(config) << "[global]\n    markup = full\n    history_length = 50\n"
                          << "[urgency_low]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n"
                          << "[urgency_critical]\n    timeout = 0\n";
    std::string program = "dunst", flag = "-config", path = config.string();
    char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
    if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid_, nullptr)) {
      pid_ = 0;
    }
  }
  ~Dunst() {
    g_object_unref(bus_);
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Dunst(const Dunst&) = delete;
  Dunst& operator=(const Dunst&) = delete;

  bool started() const { return pid_ != 0; }

  // How many notifications are "displayed" or in the "history"; -1 when dunst does not answer.
  int count(const std::string& which) {
    GVariant* reply = call("org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kInterface, (which + "Length").c_str()));
    if (reply == nullptr) return -1;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const int n = static_cast<int>(g_variant_get_uint32(value));
    g_variant_unref(value);
    g_variant_unref(reply);
    return n;
  }
  // The notifications in the history, newest first: {"id", "appname", "summary", "body"}.
  std::vector<json> history() {
    std::vector<json> out;
    GVariant* reply = call(kInterface, "NotificationListHistory", nullptr);
    if (reply == nullptr) return out;
    GVariantIter* all = nullptr;
    g_variant_get(reply, "(aa{sv})", &all);
    GVariant* n = nullptr;
    while (g_variant_iter_next(all, "@a{sv}", &n)) {
      json entry = json::object();
      gint32 id = 0;
      if (g_variant_lookup(n, "id", "i", &id)) entry["id"] = id;
      for (const char* key : {"appname", "summary", "body"}) {
        const gchar* text = nullptr;
        entry[key] = g_variant_lookup(n, key, "&s", &text) ? json(text) : json();
      }
      out.push_back(entry);
      g_variant_unref(n);
    }
    g_variant_iter_free(all);
    g_variant_unref(reply);
    return out;
  }
  // Closes the newest notification, as a click on its close button does.
  void close_last() { unref(call(kInterface, "NotificationCloseLast", nullptr)); }
  // Invokes the default action of the notification `number` on screen, as a click on it does.
  void invoke(unsigned number) { unref(call(kInterface, "NotificationAction", g_variant_new("(u)", number))); }

 private:
  static constexpr const char* kInterface = "org.dunstproject.cmd0";

  // The reply (owned by the caller), or null when dunst did not answer.
  GVariant* call(const char* interface, const char* method, GVariant* parameters) {
    try {
      return desktop_test::call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", interface,
                                method, parameters);
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }
  static void unref(GVariant* reply) {
    if (reply != nullptr) g_variant_unref(reply);
  }

  GDBusConnection* bus_;
  GPid pid_ = 0;
};

// Runs `script` in the page of the window "main".
void in_page(host::App& app, const std::string& script) {
  app.post_to_main([&app, script] {
    if (auto main = app.window("main")) main->evaluate_script(script);
  });
}

std::string show_call(const json& notification) { return "e2eShow(" + notification.dump() + ")"; }

void drive_notifications(host::App& app, Dunst& dunst, Reports& reports, Checks& checks) {
  if (!checks.check(reports.wait("ready").has_value(), "the page of app://localhost in the window main is ready")) return;
  const auto displayed = [&dunst](int n) { return [&dunst, n] { return dunst.count("displayed") == n; }; };
  const auto history_of = [&dunst](std::size_t n) {
    return eventually([&dunst] { return dunst.history(); }, [n](const std::vector<json>& h) { return h.size() == n; });
  };
  const auto holds = [](bool b) { return b; };

  // A notification shows its title and its body as written, markup included.
  in_page(app, show_call({{"id", "m0"}, {"title", "Ada Lovelace"}, {"body", "Look: <b>bold</b> & co"}, {"tag", "intro"}}));
  checks.check(reports.wait("shown m0") == json("authorized"), "the page's notification was posted, the permission is authorized");
  checks.check(eventually(displayed(1), holds), "dunst displays it");
  dunst.close_last();
  auto history = history_of(1);
  checks.check(history.size() == 1 && history[0]["summary"] == "Ada Lovelace" && history[0]["appname"] == "Quibel",
               "its title and the shell's name reached dunst: " + json(history).dump());
  checks.check(history.size() == 1 && history[0]["body"] == "Look: &lt;b&gt;bold&lt;/b&gt; &amp; co",
               "its body was escaped for a service that reads markup, so it shows as written");

  // A second notification with the same tag replaces the first in place.
  in_page(app, show_call({{"id", "m1"}, {"title", "Ada"}, {"body", "first"}, {"tag", "chat-7"}}));
  checks.check(reports.wait("shown m1") == json("authorized"), "the first of the tag was posted");
  checks.check(eventually(displayed(1), holds), "dunst displays it");
  in_page(app, show_call({{"id", "m2"}, {"title", "Ada"}, {"body", "second"}, {"tag", "chat-7"},
                          {"url", "https://quibel.example/c/7"}}));
  checks.check(reports.wait("shown m2") == json("authorized"), "the second of the tag was posted");
  checks.check(dunst.count("displayed") == 1 && dunst.count("history") == 1, "still one notification on screen");

  // Invoking it brings the click, with the second's id and URL, to the page.
  dunst.invoke(0);
  const json click = reports.wait("click").value_or(json());
  checks.check(click.is_object() && click.size() == 2 && click.value("id", "") == "m2" &&
                   click.value("url", "") == "https://quibel.example/c/7",
               "the page got desktop://notification-click " + click.dump());

  // Removing the tag closes it: dunst kept one notification for both, with the second's text.
  in_page(app, "e2eClear('chat-7')");
  checks.check(reports.wait("cleared chat-7").has_value(), "the page removed its notification by tag");
  checks.check(eventually(displayed(0), holds), "nothing is left on screen");
  history = history_of(2);
  checks.check(history.size() == 2 && history[0]["summary"] == "Ada" && history[0]["body"] == "second",
               "the replaced notification held the second's text: " + json(history).dump());
}

// ---- tray ----------------------------------------------------------------------------------------

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Owns org.kde.StatusNotifierWatcher on a connection and a main loop of its own thread, with a host
// registered, and keeps each item registration as {sender, service}. Unless `answer_first`, the
// first registration is answered only when a second one comes.
class FakeWatcher {
 public:
  explicit FakeWatcher(bool answer_first) : answer_first_(answer_first) {}
  bool ready() const { return service_.ready(); }

  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<FakeWatcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(watcher->mutex_);
      watcher->items_.emplace_back(sender, service);
      if (!watcher->answer_first_ && watcher->items_.size() == 1) {
        watcher->unanswered_ = invocation;
        return;
      }
      if (watcher->unanswered_ != nullptr) g_dbus_method_invocation_return_value(watcher->unanswered_, nullptr);
      watcher->unanswered_ = nullptr;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer self) {
    auto* watcher = static_cast<FakeWatcher*>(self);
    const std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(watcher->mutex_);
    for (const auto& [sender, service] : watcher->items_) g_variant_builder_add(&list, "s", (sender + service).c_str());
    return g_variant_builder_end(&list);
  }

  static constexpr GDBusInterfaceVTable kVtable = {on_call, on_property, nullptr, {}};

  const bool answer_first_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;
  GDBusMethodInvocation* unanswered_ = nullptr;
  // Last: it calls on_call and on_property until it is gone.
  desktop_test::ServiceThread service_{kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", &kVtable,
                                       this};
};

// What the status notifier host would show: the item's id and its menu's entries.
std::string item_property(GDBusConnection* c, const std::string& owner, const std::string& path, const char* name) {
  try {
    return desktop_test::string_property(c, owner, path, "org.kde.StatusNotifierItem", name);
  } catch (const std::runtime_error&) {
    return "";
  }
}

std::vector<std::string> menu_labels(GDBusConnection* c, const std::string& owner, const std::string& path) {
  std::vector<std::string> out;
  try {
    for (const auto& e : desktop_test::menu_layout(c, owner, path)) out.push_back(e.shown);
  } catch (const std::runtime_error&) {
  }
  return out;
}

// Sends the "clicked" event a status notifier host sends when the user picks the entry shown as `shown`.
bool click(GDBusConnection* c, const std::string& owner, const std::string& menu, const std::string& shown) {
  try {
    for (const auto& e : desktop_test::menu_layout(c, owner, menu)) {
      if (e.shown != shown) continue;
      g_variant_unref(desktop_test::call(c, owner, menu, "com.canonical.dbusmenu", "Event",
                                         g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u)));
      return true;
    }
  } catch (const std::runtime_error&) {
  }
  return false;
}

void drive_tray(FakeWatcher& watcher, bool first_answered, Reports& reports, Checks& checks) {
  if (!checks.check(reports.wait("ready").has_value(), "the page of app://localhost in the window main is ready")) return;
  const std::size_t registrations = first_answered ? 1 : 2;
  auto items = eventually([&watcher] { return watcher.items(); },
                          [registrations](const auto& i) { return i.size() >= registrations; });
  if (!checks.check(items.size() == registrations,
                    first_answered ? "the tray item registered with the status notifier watcher once"
                                   : "the tray item registered again after its first registration went unanswered")) {
    return;
  }
  const auto [owner, service] = items.back();
  // The item names its object path, or a bus name whose item is at the usual path.
  const std::string path = !service.empty() && service[0] == '/' ? service : "/StatusNotifierItem";
  const std::string name = !service.empty() && service[0] == '/' ? owner : service;
  GDBusConnection* c = desktop_test::new_session_connection();
  checks.check(item_property(c, name, path, "Id") == "quibel-tray", "the item is quibel-tray, at " + name + path);
  const std::string menu = item_property(c, name, path, "Menu");
  const std::vector<std::string> expected = {"Open Quibel", "-", "Workspace: (none) (disabled)",
                                             "Switch workspace… (disabled)", "-", "Unread conversations: 0 (disabled)",
                                             "-", "Reload", "-", "Sign out (disabled)", "Quit Quibel"};
  auto labels = eventually([&] { return menu_labels(c, name, menu); }, [&](const auto& l) { return l == expected; });
  checks.check(labels == expected, "its menu " + menu + " holds the tray's entries: " + json(labels).dump());

  // Signed out: clicks on the disabled entries do nothing (what a sign-out would remove is counted by
  // the keychain once the shell ended); the enabled Reload, clicked after them, reloads the page.
  checks.check(click(c, name, menu, "Sign out (disabled)") && click(c, name, menu, "Switch workspace… (disabled)"),
               "the disabled Sign out and Switch workspace were clicked over the bus");
  checks.check(click(c, name, menu, "Reload"), "the enabled Reload was clicked over the bus");
  checks.check(reports.wait("ready", 2).has_value(), "Reload reloaded the page");
  g_object_unref(c);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "notifications" && mode != "tray" && mode != "tray-unanswered") {
    std::cerr << "usage: desktop_services_test notifications|tray|tray-unanswered\n";
    return 2;
  }
  Checks checks;
  quibel::testing::TempDir home;
  for (auto [var, sub] : {std::pair{"HOME", ""}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"},
                          {"XDG_CACHE_HOME", ".cache"}, {"XDG_STATE_HOME", ".local/state"}, {"XDG_RUNTIME_DIR", "run"}}) {
    std::filesystem::create_directories(home.path() / sub);
    ::setenv(var, (home.path() / sub).c_str(), 1);
  }
  ::chmod((home.path() / "run").c_str(), 0700);
  ::setenv("QUIBEL_BUNDLE_URL", "http://127.0.0.1:9/bundle.json", 1);  // nothing to boot into: the test page is all

  // The desktop's services are there before the shell starts, as in a user's session.
  GDBusConnection* probe = nullptr;
  try {
    probe = desktop_test::new_session_connection();
  } catch (const std::runtime_error& e) {
    std::cerr << "desktop_services_test: no session bus: " << e.what() << "\n";
    return 2;
  }
  std::optional<Dunst> dunst;
  std::optional<FakeWatcher> watcher;
  if (mode == "notifications") {
    // A missing program fails the test at once, by name, rather than as waits that run out.
    if (std::unique_ptr<gchar, decltype(&g_free)> found(g_find_program_in_path("dunst"), g_free); !found) {
      checks.check(false, "needs dunst (scripts/install-deps.sh installs it)");
      checks.summary();
      return 1;
    }
    dunst.emplace(home.path());
    const bool up = dunst->started() && eventually([probe] { return has_owner(probe, "org.freedesktop.Notifications"); },
                                                   [](bool b) { return b; });
    if (!checks.check(up, "dunst owns org.freedesktop.Notifications")) {
      checks.summary();
      return 1;
    }
  } else {
    watcher.emplace(mode == "tray");
    checks.check(watcher->ready() && has_owner(probe, "org.kde.StatusNotifierWatcher"),
                 "the watcher owns org.kde.StatusNotifierWatcher");
  }
  g_object_unref(probe);

  auto dispatcher = std::make_shared<quibel::ipc::Dispatcher>();
  quibel::shell::define_commands(*dispatcher);
  auto backends = quibel::shell::desktop_backends();
  // Made once, when setup asks for the keychain; counted here after the shell has ended.
  std::shared_ptr<CountingKeychain> keychain;
  backends.keychain = [make = backends.keychain, &keychain](std::stop_token stopping) {
    keychain = std::make_shared<CountingKeychain>(make(stopping));
    return std::shared_ptr<host::Keychain>(keychain);
  };
  host::AppDefinition definition = quibel::shell::make_app_definition(dispatcher, std::move(backends));
  definition.identifier += ".servicestest" + std::to_string(::getpid());
  e2e::serve_test_page(definition, kPage);
  Reports reports;
  auto commands = definition.commands;
  definition.commands = [commands, &reports](host::App& app, host::Call& call) {
    if (call.command != "e2e_report") return commands(app, call);
    reports.put(call.args.value("name", ""), call.args.value("value", json()));
    call.responder->resolve(nullptr);
    return true;
  };
  std::thread driver;
  auto setup = definition.setup;
  definition.setup = [&](host::App& app) -> quibel::Result<void, std::string> {
    if (auto r = setup(app); !r) return r;
    host::WindowOptions page;
    page.label = "main";
    page.url = "app://localhost/e2e.html";
    if (auto w = app.create_window(page); !w) return quibel::err(w.error());
    driver = std::thread([&app, &reports, &checks, &dunst, &watcher, mode] {
      if (mode == "notifications") {
        drive_notifications(app, *dunst, reports, checks);
      } else {
        drive_tray(*watcher, mode == "tray", reports, checks);
      }
      app.exit(0);
    });
    return {};
  };

  char* only_program[] = {argv[0], nullptr};
  const int code = host::run(std::move(definition), 1, only_program);
  if (driver.joinable()) driver.join();
  checks.check(code == 0, "the shell ended with status 0 (got " + std::to_string(code) + ")");
  if (mode != "notifications") {
    // The disabled entries were clicked before the enabled one, whose reload the page reported: a
    // sign-out started by those clicks would have removed the items long before.
    const int removals = keychain ? keychain->removals() : -1;
    checks.check(removals == 0 && reports.times("signed-out") == 0,
                 "nothing was signed out (keychain removals: " + std::to_string(removals) + ")");
  }
  checks.summary();
  return checks.failed() == 0 ? 0 : 1;
}
