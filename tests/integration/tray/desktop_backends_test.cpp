// The tray, the launcher badge and the menu bar of the real GTK application, on a private session
// bus, under Xvfb. No status notifier host runs here: the indicator must still export its item and
// menu on the bus, which is what these tests read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "deadline.hpp"
#include "integration/bus_probe.hpp"
#include "gtk_harness.hpp"
#include "i18n/commands.hpp"
#include "i18n/i18n.hpp"
#include "app_menu/app_menu.hpp"
#include "packaged/config.hpp"
#include "tray/tray.hpp"
#include "tray/badge.hpp"
#include "unit/tray/tray_fixture.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
namespace tray = quibel::tray;

// Runs `fn` on the main thread and waits for its result.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
  // The promise is shared with the posted task rather than owned by this frame, so a task that
  // runs after the deadline has thrown still writes into a live promise. The caller must not be
  // the main loop itself, since the task can only run once the main loop gets to it.
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto result = done->get_future();
  harness::app().post_to_main([done, fn]() mutable {
    // std::promise<void>::set_value takes no argument, so a void `fn` is called on its own; the
    // other branch would not compile for it.
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  // Throws instead of hanging forever when the main loop is stuck or busy past the deadline.
  if (result.wait_for(quibel::test::deadline()) != std::future_status::ready) {
    throw std::runtime_error("the main loop did not answer");
  }
  return result.get();
}

// The process-wide default GApplication; the helpers below read its id, its bus connection and its
// actions from it.
GApplication* gapp() { return g_application_get_default(); }

using desktop_test::equals;
using desktop_test::eventually;

// The unique name of the application's own bus connection. It is the expected owner of the tray
// item and sender of the badge signals. It is read on the main thread like every other GTK call
// here.
std::string own_bus_name() {
  return on_main([] { return std::string(g_dbus_connection_get_unique_name(g_application_get_dbus_connection(gapp()))); });
}

// Text form of a variant without top-level type annotations. Values boxed in variants are still
// annotated, which is why the badge expectations read `<int64 120>`.
std::string print(GVariant* v) {
  gchar* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

// Decodes a PNG into tightly packed RGBA bytes with libpng's simplified API. It returns an empty
// vector when the file is missing or cannot be decoded, so a bad image compares unequal instead of
// throwing.
std::vector<std::uint8_t> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // Must be set before PNG_IMAGE_SIZE, which sizes the buffer from the output format: 4 bytes per
  // pixel for RGBA.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng use the natural width × 4 bytes.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return pixels;
}

// Only the permission bits (mask 0777), dropping the file type bits. It is 0 when stat fails, so a
// missing path never matches the 0700 or 0600 the tests expect.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The shell's tray as status-area hosts see it over the bus.
class TrayOnTheBus : public desktop_test::StatusItem {
 public:
  // The indicator exports its item and menu once it has its own bus connection, a little later.
  TrayOnTheBus() : StatusItem(own_bus_name(), "quibel-tray") {
    // Until the item is exported, reading its menu throws. Each such attempt counts as zero
    // entries, so the wait keeps polling instead of the constructor failing.
    auto exported = [this] {
      try {
        return menu().size();
      } catch (const std::runtime_error&) {
        return std::size_t{0};
      }
    };
    // A constructed TrayOnTheBus has a non-empty exported menu, so the tests read it straight
    // away.
    eventually(exported, [](std::size_t n) { return n > 0; });
  }
};

TEST(Tray, MenuIconTooltipAndClicksOverTheBus) {
  // The keychain is seeded with a token and the slug "my_team", so read_session yields the session
  // whose workspace appears in the menu below.
  tray::testing::SessionKeychain keychain;
  keychain.put("access_token", "a");
  keychain.put("workspace_slug", "my_team");
  std::promise<void> signed_out;
  std::promise<quibel::Result<void, std::string>> installed;
  // The outcome arrives through the callback, not as a return value, hence the promise and the
  // bounded wait before any bus reads.
  tray::install(harness::app(), {keychain.store(), [&signed_out] { signed_out.set_value(); }},
                quibel::auth::read_session(keychain.store()),
                [&installed](quibel::Result<void, std::string> r) { installed.set_value(std::move(r)); });
  auto outcome = installed.get_future();
  ASSERT_EQ(outcome.wait_for(quibel::test::deadline()), std::future_status::ready);
  auto r = outcome.get();
  ASSERT_TRUE(r) << r.error();

  TrayOnTheBus bus;
  // The menu protocol shows "__" as one underscore: the slug reaches the user as written.
  EXPECT_THAT(bus.shown_menu(),
              ElementsAre("Open Quibel", "-", "Workspace: my__team (disabled)", "Switch workspace…", "-",
                          "Unread conversations: 0 (disabled)", "-", "Reload", "-", "Sign out", "Quit Quibel"));
  EXPECT_EQ(bus.property("Title"), "Quibel");
  EXPECT_EQ(bus.property("IconName"), "quibel-tray-1");

  // Each image is written once, privately, into the folder the indicator names.
  const std::string folder = bus.property("IconThemePath");
  // The application id carries the test process's pid (see main), so concurrent runs never share
  // this folder.
  EXPECT_EQ(folder, std::string(g_get_user_runtime_dir()) + "/" + g_application_get_application_id(gapp()) + "/tray");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder + "/quibel-tray-1.png"), 0600u);
  const auto images = tray::tray_images();
  // Pixel-exact: the file written for the plain icon decodes to the same RGBA bytes the tray
  // produces.
  EXPECT_EQ(read_png(folder + "/quibel-tray-1.png"), images.plain);

  // Any unread count above zero switches the item to the badged image, file "-2", and relabels
  // title, description and menu.
  on_main([] { tray::set_unread(harness::app(), 3); });
  EXPECT_EQ(bus.property("IconName"), "quibel-tray-2");
  EXPECT_EQ(bus.property("Title"), "Quibel — 3 unread conversations");
  EXPECT_EQ(bus.property("IconAccessibleDesc"), "Quibel — 3 unread conversations");
  EXPECT_EQ(read_png(folder + "/quibel-tray-2.png"), images.badged);
  EXPECT_EQ(mode_of(folder + "/quibel-tray-2.png"), 0600u);
  EXPECT_EQ(bus.shown_menu()[5], "Unread conversations: 3 (disabled)");
  // Counts 3, 5 and 0 alternate between just two names. The absence of a "-3" file shows that a
  // count change writes no further image.
  on_main([] { tray::set_unread(harness::app(), 5); });
  on_main([] { tray::set_unread(harness::app(), 0); });
  EXPECT_EQ(bus.property("IconName"), "quibel-tray-1");
  EXPECT_EQ(::access((folder + "/quibel-tray-3.png").c_str(), F_OK), -1);

  // With no status notifier host the indicator falls back to an icon of the X system tray.
  auto fallback_icon = [] {
    return on_main([] {
      bool found = false;
      GList* all = gtk_window_list_toplevels();
      // The X tray icon type has no public type check, so it is matched by its type name among all
      // toplevels.
      for (GList* l = all; l != nullptr; l = l->next) found = found || std::string(G_OBJECT_TYPE_NAME(l->data)) == "GtkTrayIcon";
      g_list_free(all);
      return found;
    });
  };
  EXPECT_TRUE(eventually(fallback_icon, equals(true)));
  // 4 unread must reach the fallback icon too; the exported item shows the badged name again.
  on_main([] { tray::set_unread(harness::app(), 4); });  // the fallback icon follows
  EXPECT_EQ(bus.property("IconName"), "quibel-tray-2");

  // Clicks the entry by its label over the bus; the sign-out callback given to install fulfils
  // `signed_out`.
  bus.click("Sign out");
  ASSERT_EQ(signed_out.get_future().wait_for(quibel::test::deadline()), std::future_status::ready);
  // A superset check, so extra keychain calls and their order do not matter; session_token is
  // cleared even though it was never put.
  EXPECT_THAT(keychain.calls(), ::testing::IsSupersetOf({"clear access_token", "clear session_token", "clear workspace_slug"}));
  // The menu is relabelled after sign-out rather than at once, so entry 2 (the workspace row) is
  // polled until it shows no workspace.
  EXPECT_EQ(eventually([&bus] { return bus.shown_menu()[2]; }, equals(std::string("Workspace: (none) (disabled)"))),
            "Workspace: (none) (disabled)");
}

// The Update signal carries the application URI and a property dict. Label "99+" with count 120
// sends count 120 visible; clearing sends count 0 with count-visible false.
TEST(LauncherBadge, UpdateSignalNamesTheDesktopFile) {
  desktop_test::SignalListener listener("com.canonical.Unity.LauncherEntry", "Update");
  const std::string id = g_application_get_application_id(gapp());
  // Quoted because print() renders strings with single quotes.
  const std::string expected_uri = "'application://" + id + ".desktop'";

  ASSERT_TRUE(harness::app().launcher_badge().set_badge(std::string("99+"), 120));
  auto shown = listener.next();
  // The signal must come from the application's own connection, not some other one on the bus.
  EXPECT_EQ(shown.sender, own_bus_name());
  EXPECT_THAT(shown.path, ::testing::EndsWith("/LauncherEntry"));
  EXPECT_EQ(print(shown.parameters), "(" + expected_uri + ", {'count': <int64 120>, 'count-visible': <true>})");

  ASSERT_TRUE(harness::app().launcher_badge().set_badge(std::nullopt, 0));
  auto removed = listener.next();
  EXPECT_EQ(print(removed.parameters), "(" + expected_uri + ", {'count': <int64 0>, 'count-visible': <false>})");
}

// Started from a desktop file (GIO names it and the pid it started), the badge names that file; a
// pid of another process (a parent that was started so) leaves the application's own.
TEST(LauncherBadge, NamesTheDesktopFileThisProcessWasStartedFrom) {
  // Listens before any badge is set, so no Update is missed.
  desktop_test::SignalListener listener("com.canonical.Unity.LauncherEntry", "Update");
  const std::string own = "'application://" + std::string(g_application_get_application_id(gapp())) + ".desktop'";
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* file;
    std::string pid;
    std::string uri;
  } cases[] = {
      {"/home/u/.local/share/applications/ai.quibel.desktop.dev.desktop", pid,
       "'application://ai.quibel.desktop.dev.desktop'"},
      {"/home/u/.local/share/applications/ai.quibel.desktop.dev.desktop", std::to_string(::getppid()), own},
      {"/home/u/.local/share/applications/not-a-desktop-file", pid, own},
  };
  // Each iteration changes the GIO launch variables before set_badge, so the name is looked up per
  // call. Case 1: file plus own pid gives that file's basename. Case 2: the parent's pid gives the
  // application's own id. Case 3: a path without ".desktop" gives the application's own id too.
  // The variables are unset afterwards so later badges use the application's own id.
  for (const auto& c : cases) {
    ::setenv("GIO_LAUNCHED_DESKTOP_FILE", c.file, 1);
    ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", c.pid.c_str(), 1);
    ASSERT_TRUE(harness::app().launcher_badge().set_badge(std::string("2"), 2));
    auto shown = listener.next();
    EXPECT_EQ(print(shown.parameters), "(" + c.uri + ", {'count': <int64 2>, 'count-visible': <true>})") << c.file;
    g_variant_unref(shown.parameters);
  }
  ::unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
  ::unsetenv("GIO_LAUNCHED_DESKTOP_FILE_PID");
}

// Opens a window of the harness and closes it at the end of the test.
class PageWindow {
 public:
  // Opens a page of the app scheme on the harness.
  PageWindow(const std::string& label, const std::string& path) {
    host::WindowOptions o;
    o.label = label;
    o.url = "app://localhost" + path;
    // The title equals the label, which is how gtk_window_titled and menu_bar_titles find the GTK
    // window.
    o.title = label;
    o.width = 400;
    o.height = 300;
    auto w = harness::app().create_window(o);
    if (!w) throw std::runtime_error(w.error());
    window_ = *w;
  }
  // The close result is ignored: a window already gone must not fail the destructor.
  ~PageWindow() { (void)window_->close(); }
  // Gives direct access to the window's own calls, such as evaluate_script and on_close_requested.
  host::Window* operator->() { return window_.get(); }

 private:
  std::shared_ptr<host::Window> window_;
};

// The first application window with that title, or null; must run on the main thread, as every
// caller here does through on_main.
GtkWindow* gtk_window_titled(const std::string& title) {
  for (GList* l = gtk_application_get_windows(GTK_APPLICATION(gapp())); l != nullptr; l = l->next) {
    if (title == gtk_window_get_title(GTK_WINDOW(l->data))) return GTK_WINDOW(l->data);
  }
  return nullptr;
}

// The titles of the menu bar a window shows, or nothing.
std::vector<std::string> menu_bar_titles(const std::string& window_title) {
  // Empty when the window is missing, its menu bar is not shown, or no GtkMenuBar child is found;
  // otherwise the top-level item labels in order.
  return on_main([window_title] {
    std::vector<std::string> titles;
    GtkWindow* w = gtk_window_titled(window_title);
    if (w == nullptr || !gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(w))) return titles;
    GtkWidget* bar = nullptr;
    // forall, unlike get_children, also visits internal children, which is where the application
    // window keeps its bar; the capture-free lambda converts to the plain callback type.
    gtk_container_forall(GTK_CONTAINER(w), [](GtkWidget* child, gpointer out) {
      if (GTK_IS_MENU_BAR(child)) *static_cast<GtkWidget**>(out) = child;
    }, &bar);
    if (bar == nullptr) return titles;
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* l = items; l != nullptr; l = l->next) titles.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    g_list_free(items);
    return titles;
  });
}

// "label=action" of each entry of a submenu of the application's menu model, "-" between sections.
std::vector<std::string> model_entries(int submenu) {
  // The index picks a top-level submenu of the bar model: by the titles checked below, 0 is
  // Quibel, 2 Edit, 4 Window and 5 Help. Each section adds "-" before all but the first.
  return on_main([submenu] {
    std::vector<std::string> out;
    GMenuModel* bar = gtk_application_get_menubar(GTK_APPLICATION(gapp()));
    GMenuModel* menu = g_menu_model_get_item_link(bar, submenu, G_MENU_LINK_SUBMENU);
    for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
      if (s > 0) out.emplace_back("-");
      GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
      for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
        gchar* label = nullptr;
        gchar* action = nullptr;
        g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
        // No entry may carry an "accel" attribute.
        EXPECT_FALSE(g_menu_model_get_item_attribute(section, i, "accel", "s", nullptr));
        out.push_back(std::string(label) + "=" + action);
        g_free(label);
        g_free(action);
      }
      // The section and menu links are returned with a reference, dropped here once read.
      g_object_unref(section);
    }
    g_object_unref(menu);
    return out;
  });
}

// The bare action name, without "app.", because it is activated on the application's own action
// group.
void activate(const char* action) {
  on_main([action] { g_action_group_activate_action(G_ACTION_GROUP(gapp()), action, nullptr); });
}

// gtk_clipboard_wait_for_text runs a nested loop until the text arrives, so it must run on the
// main thread; gives "" when the clipboard holds no text.
std::string clipboard_text() {
  return on_main([] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  });
}

// The page of the menu bar's tests, reporting "menu-page" once loaded.
void set_menu_page() {
  // Each load of the page reports "menu-page", so every window opened on it can be awaited; the
  // textarea is the target of the paste check.
  harness::set_page("app", "/menu.html",
                    "<!doctype html><html><body><p>hello from the page</p><textarea id=t></textarea>"
                    "<script>window.__QUIBEL_IPC__.invoke('report', {name: 'menu-page', value: 1});</script>"
                    "</body></html>");
}

TEST(MenuBar, ShownOnTheMainWindowOnlyWithActionsThePlatformPerforms) {
  set_menu_page();
  quibel::i18n::set_current("en-US");
  // The splash window stays open throughout, to show that only "main" ever gets a bar.
  PageWindow splash("splash", "/menu.html");
  ASSERT_EQ(harness::wait_report("menu-page"), 1);
  {
    // Opened before install: the bar appears only once install runs with this window present.
    PageWindow early("main", "/menu.html");  // shown before any menu bar was set
    ASSERT_EQ(harness::wait_report("menu-page"), 1);
    EXPECT_THAT(menu_bar_titles("main"), ::testing::IsEmpty());
    ASSERT_TRUE(quibel::app_menu::install(harness::app()));
    EXPECT_THAT(menu_bar_titles("main"), ElementsAre("Quibel", "File", "Edit", "View", "Window", "Help"));
  }
  // Waits for "main" to be gone before installing with no main window.
  ASSERT_EQ(eventually([] { return harness::app().window("main") == nullptr; }, equals(true)), true);
  ASSERT_TRUE(quibel::app_menu::install(harness::app()));  // while there is no main window
  PageWindow main("main", "/menu.html");
  ASSERT_EQ(harness::wait_report("menu-page"), 1);
  // An install done while no main window existed does not reach one created later; installing
  // again once it exists does.
  EXPECT_THAT(menu_bar_titles("main"), ::testing::IsEmpty());
  ASSERT_TRUE(quibel::app_menu::install(harness::app()));  // once it is created
  EXPECT_THAT(menu_bar_titles("main"), ElementsAre("Quibel", "File", "Edit", "View", "Window", "Help"));
  EXPECT_THAT(menu_bar_titles("splash"), ::testing::IsEmpty());

  EXPECT_THAT(model_entries(0), ElementsAre("About Quibel=app.about", "-", "Hide Quibel=app.hide", "-", "Quit Quibel=app.quit"));
  EXPECT_THAT(model_entries(2), ElementsAre("Undo=app.undo", "Redo=app.redo", "-", "Cut=app.cut", "Copy=app.copy",
                                            "Paste=app.paste", "Select All=app.select-all"));
  EXPECT_THAT(model_entries(4), ElementsAre("Minimize=app.minimize", "Zoom=app.zoom", "-", "Close Window=app.close-window"));
  EXPECT_THAT(model_entries(5), ::testing::IsEmpty());
  // An empty gtk-menu-bar-accel means no key opens the menu bar.
  EXPECT_EQ(on_main([] {
              gchar* accel = nullptr;
              g_object_get(gtk_settings_get_default(), "gtk-menu-bar-accel", &accel, nullptr);
              std::string out = accel != nullptr ? accel : "(null)";
              g_free(accel);
              return out;
            }),
            "");

  // The edit commands act on the focused window's page.
  ASSERT_EQ(on_main([] { return gtk_application_get_active_window(GTK_APPLICATION(gapp())) == gtk_window_titled("main"); }),
            true);
  // Select-all then copy act on the active "main" page; the clipboard is polled because the copy
  // lands asynchronously.
  activate("select-all");
  activate("copy");
  auto copied = [](const std::string& text) { return text.find("hello from the page") != std::string::npos; };
  EXPECT_THAT(eventually(clipboard_text, copied), ::testing::HasSubstr("hello from the page"));
  main->evaluate_script("document.getElementById('t').focus()");
  activate("paste");
  // The 200 ms delay gives the paste time to land before the textarea's value is reported.
  main->evaluate_script(
      "setTimeout(function () { window.__QUIBEL_IPC__.invoke('report', {name: 'pasted', value: "
      "document.getElementById('t').value}); }, 200)");
  EXPECT_THAT(harness::wait_report("pasted").get<std::string>(), ::testing::HasSubstr("hello from the page"));

  // Close Window asks: the window's handler may refuse.
  std::atomic<int> asked{0};
  // The handler refuses, so the window must still exist after exactly one request.
  main->on_close_requested([&asked] {
    ++asked;
    return false;
  });
  activate("close-window");
  EXPECT_EQ(eventually([&asked] { return asked.load(); }, equals(1)), 1);
  EXPECT_TRUE(harness::app().window("main"));

  // The about dialog is found by type, read, then destroyed so it does not linger into later
  // checks.
  activate("about");
  EXPECT_EQ(on_main([] {
              std::string found;
              GList* all = gtk_window_list_toplevels();
              for (GList* l = all; l != nullptr; l = l->next) {
                if (!GTK_IS_ABOUT_DIALOG(l->data)) continue;
                found = std::string(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(l->data))) + " " +
                        gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(l->data));
                gtk_widget_destroy(GTK_WIDGET(l->data));
              }
              g_list_free(all);
              return found;
            }),
            "Quibel 0.0.21");

  // Without a window manager these change nothing visible; they must not fail.
  activate("zoom");
  activate("fullscreen");
  activate("minimize");

  // A language switch replaces the whole bar.
  quibel::i18n::set_current("de-DE");
  // Installing again after a language switch relabels the bar, which is polled until all six
  // titles are German.
  ASSERT_TRUE(quibel::app_menu::install(harness::app()));
  const std::vector<std::string> german{"Quibel", "Datei", "Bearbeiten", "Darstellung", "Fenster", "Hilfe"};
  EXPECT_EQ(eventually([] { return menu_bar_titles("main"); }, equals(german)), german);
  quibel::i18n::set_current("en-US");

  // Hide hides every application window, the splash included.
  activate("hide");
  EXPECT_EQ(on_main([] {
              return !gtk_widget_get_visible(GTK_WIDGET(gtk_window_titled("main"))) &&
                     !gtk_widget_get_visible(GTK_WIDGET(gtk_window_titled("splash")));
            }),
            true);
}

// The page's language report with the shell's own menu relabelling: a language that could not be
// saved leaves the bar as it was; a saved one relabels it.
TEST(MenuBar, KeepsItsLanguageWhenTheReportedOneCannotBeSaved) {
  set_menu_page();
  quibel::i18n::set_current("en-US");
  PageWindow main("main", "/menu.html");
  ASSERT_EQ(harness::wait_report("menu-page"), 1);
  ASSERT_TRUE(quibel::app_menu::install(harness::app()));
  // The relabel hook installs the menu again, so a saved language change relabels the bar through
  // the shell's own path.
  quibel::i18n::set_relabel_hooks({{}, [] { return quibel::app_menu::install(harness::app()); }});
  const std::vector<std::string> english{"Quibel", "File", "Edit", "View", "Window", "Help"};
  ASSERT_EQ(eventually([] { return menu_bar_titles("main"); }, equals(english)), english);

  quibel::testing::TempDir dir;
  // The target is a plain file, not a folder, so saving the locale fails.
  quibel::testing::write_bytes(dir.path() / "file", "x");
  EXPECT_FALSE(quibel::i18n::cmd_set_ui_locale(dir.path() / "file", "de"));
  // The in-memory language still becomes German even though saving failed; the bar below must not
  // follow it.
  EXPECT_EQ(quibel::i18n::current(), "de-DE");
  // An empty task run on the main loop guarantees anything queued before it has already run.
  on_main([] {});  // whatever the report queued for the main loop has run
  EXPECT_EQ(menu_bar_titles("main"), english);

  // A real folder lets the locale be saved, and the bar is relabelled to French.
  ASSERT_TRUE(quibel::i18n::cmd_set_ui_locale(dir.path(), "fr"));
  const std::vector<std::string> french{"Quibel", "Fichier", "Édition", "Présentation", "Fenêtre", "Aide"};
  EXPECT_EQ(eventually([] { return menu_bar_titles("main"); }, equals(french)), french);
  // The hooks and the language are reset so later tests start in English with no relabel hook.
  quibel::i18n::set_relabel_hooks({});
  quibel::i18n::set_current("en-US");
}

}  // namespace

int main(int argc, char** argv) {
  host::AppDefinition definition;
  // The pid makes the application id unique per run; the tray folder and the launcher URI are both
  // derived from it.
  definition.identifier = "ai.quibel.desktop.desktoptest" + std::to_string(::getpid());
  return harness::run(argc, argv, std::move(definition));
}
