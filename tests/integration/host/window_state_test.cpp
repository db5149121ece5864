// Windows of a real GTK application with the window-state service, on the virtual display (one
// 1280 by 800 screen, no window manager): each is created as saved, held to the screen, and saved when
// it closes; the page's viewport is the window's inner size, with a menu bar outside it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "deadline.hpp"
#include "gtk_app.hpp"
#include "gtk_harness.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

fs::path home;  // this run's own HOME, made in main()

// Built from the HOME set in main and the app's config folder name, matching the XDG_CONFIG_HOME
// set there.
fs::path state_file() { return home / ".config" / harness::app().paths().config.filename() / ".window-state.json"; }

// A missing file gives null json; with exceptions off, unparsable text gives a discarded value
// instead of throwing.
json saved_states() {
  std::ifstream in(state_file());
  return in ? json::parse(in, nullptr, false) : json();
}

// The folder is created first, since no window may have saved yet; the whole file is overwritten.
void write_states(const json& states) {
  fs::create_directories(state_file().parent_path());
  std::ofstream(state_file()) << states.dump();
}

GtkWindow* gtk_window_of(const std::string& label) {
  // Null when no window has the label; the cast assumes each harness window is a GtkWebWindow.
  auto w = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window(label));
  return w ? w->gtk_window() : nullptr;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  // The defaulted == compares all five fields, visibility included.
  bool operator==(const Geometry&) const = default;
};

// Prints as WIDTHxHEIGHT+X+Y with shown or hidden, for failure messages.
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y << (g.visible ? " shown" : " hidden");
}

// Waits until the window shows `expected` (or any place on the screen, when `anywhere`); gives what it shows.
Geometry settled(const std::string& label, const Geometry& expected, bool anywhere = false) {
  // seen keeps the last reading even if nothing ever matched, so after a timeout the caller gets
  // what the window showed for its message.
  Geometry seen;
  harness::on_main_eventually([&] {
    GtkWindow* w = gtk_window_of(label);
    gtk_window_get_position(w, &seen.x, &seen.y);
    gtk_window_get_size(w, &seen.width, &seen.height);
    // Mapped, not just flagged visible, so only a window actually on the display counts as shown.
    seen.visible = gtk_widget_get_mapped(GTK_WIDGET(w)) != 0;
    if (!anywhere) return seen == expected;
    // With anywhere, only size and visibility must match; position is checked by the caller.
    return seen.width == expected.width && seen.height == expected.height && seen.visible == expected.visible;
  });
  return seen;
}

// Defaults to a 400 by 300 unfocused window on state.html; adjust may change any option first, and
// a failed creation records a test failure and gives null.
std::shared_ptr<host::Window> create(const std::string& label, const std::function<void(host::WindowOptions&)>& adjust = {}) {
  host::WindowOptions o;
  o.label = label;
  o.title = label;
  o.url = "app://localhost/state.html";
  o.width = 400;
  o.height = 300;
  o.focus = false;
  if (adjust) adjust(o);
  auto made = harness::app().create_window(o);
  EXPECT_TRUE(made) << (made ? "" : made.error());
  return made ? *made : nullptr;
}

// As a window manager does when the user moves and resizes the window.
void place(const std::string& label, const Geometry& g) {
  // Moves and resizes on the main thread, then waits until the window shows exactly g.
  harness::run_on_main([&] {
    GtkWindow* w = gtk_window_of(label);
    gtk_window_move(w, g.x, g.y);
    gtk_window_resize(w, g.width, g.height);
  });
  // ASSERT here ends only this helper; the calling test goes on.
  ASSERT_EQ(settled(label, g), g);
}

TEST(WindowState, AWindowIsCreatedAsSavedButShownOnTheScreenAndNoLargerThanIt) {
  struct Case {
    const char* label;
    json saved;
    Geometry expected;
    bool anywhere_on_screen;
  };
  // Traced: 32767 by 40000 becomes 1280 by 800 at 0,0; the record saved hidden is still shown at
  // its saved place; values that fit no int, or a negative height, fall back to the 400 by 300
  // default.
  const Case cases[] = {
      {"on-screen", {{"x", 120}, {"y", 130}, {"width", 600}, {"height", 400}}, {120, 130, 600, 400, true}, false},
      {"off-every-screen", {{"x", 5000}, {"y", -4000}, {"width", 600}, {"height", 400}}, {0, 0, 600, 400, true}, true},
      // GTK would stall for many seconds on this size.
      {"larger-than-the-screen", {{"x", 0}, {"y", 0}, {"width", 32767}, {"height", 40000}}, {0, 0, 1280, 800, true}, false},
      {"saved-hidden", {{"x", 200}, {"y", 210}, {"width", 500}, {"height", 300}, {"visible", false}},
       {200, 210, 500, 300, true}, false},
      {"out-of-range", {{"x", 1LL << 40}, {"y", 10}, {"width", 1LL << 40}, {"height", -5}}, {0, 0, 400, 300, true}, true},
  };
  // All records go into one file before any window is made, so each window reads its own.
  json states = json::object();
  for (const auto& c : cases) states[c.label] = c.saved;
  write_states(states);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = create(c.label);
    const Geometry seen = settled(c.label, c.expected, c.anywhere_on_screen);
    if (c.anywhere_on_screen) {
      EXPECT_EQ(std::pair(seen.width, seen.height), std::pair(c.expected.width, c.expected.height)) << seen;
      EXPECT_TRUE(seen.visible);
      // The top-left corner must lie on the screen with at least 48 pixels of the window inside
      // the right and bottom edges.
      EXPECT_TRUE(seen.x >= 0 && seen.y >= 0 && seen.x + 48 <= 1280 && seen.y + 48 <= 800) << seen;
    } else {
      EXPECT_EQ(seen, c.expected);
    }
    ASSERT_TRUE(w->close());
  }
}

TEST(WindowState, APageAskingToRestoreGetsTheSizeHeldToTheScreenToo) {
  // A saved size far larger than the 1280 by 800 screen.
  write_states({{"asked", {{"width", 32767}, {"height", 32767}}}});
  harness::set_page("app", "/asked.html",
                    "<!doctype html><script>window.__QUIBEL_IPC__.invoke('report', { name: 'asked', value: true });</script>");
  auto w = create("asked", [](host::WindowOptions& o) { o.url = "app://localhost/asked.html"; });
  harness::wait_report("asked");
  // The window was already made held to the screen, before any restore.
  settled("asked", {0, 0, 1280, 800, true}, true);
  // The oversized record is written again so that the restore reads it, whatever the file held
  // after creation.
  write_states({{"asked", {{"width", 32767}, {"height", 32767}}}});
  // Page calls go straight to the app's platform commands, which include the window-state ones.
  harness::set_commands([](host::App& app, host::Call& call) {
    return app.run_platform_command(call, nullptr);
  });
  (void)harness::evaluate(*w, R"JS(
    window.__QUIBEL_IPC__.invoke("window-state.restore_state", { label: "asked", flags: 1 })
      .then(function (r) { window.__QUIBEL_IPC__.invoke("report", { name: "restored", value: r }); },
            function (e) { window.__QUIBEL_IPC__.invoke("report", { name: "restored", value: String(e) }); });
    null
  )JS");
  EXPECT_EQ(harness::wait_report("restored"), nullptr);
  // The width stays 1280 after the restore instead of growing to the saved 32767.
  EXPECT_EQ(settled("asked", {0, 0, 1280, 800, true}, true).width, 1280);
  ASSERT_TRUE(w->close());
}

TEST(WindowState, AWindowIsSavedWhenItClosesAsTheUserLeftIt) {
  write_states(json::object());
  const Geometry left{60, 70, 420, 310, true};
  const json expected = {{"x", 60}, {"y", 70}, {"width", 420}, {"height", 310}, {"maximized", false},
                         {"fullscreen", false}, {"visible", true}};

  // Closed by the user: the window goes.
  auto closing = create("closing");
  place("closing", left);
  // Asks the window to close the way the user's close button would.
  harness::request_close("closing");
  ASSERT_TRUE(harness::on_main_eventually([] { return gtk_window_of("closing") == nullptr; }));
  EXPECT_EQ(saved_states()["closing"], expected);

  // Closed by the user, kept and hidden by its close handler: saved as it was shown.
  auto hiding = create("hiding");
  // Captured weak, so the handler holds no owning reference to its own window.
  std::weak_ptr<host::Window> weak = hiding;
  hiding->on_close_requested([weak] {
    if (auto w = weak.lock()) (void)w->hide();
    // With this handler the window is kept, only hidden, as the next check waits for.
    return false;
  });
  place("hiding", left);
  harness::request_close("hiding");
  ASSERT_TRUE(harness::on_main_eventually([] { return !gtk_widget_get_visible(GTK_WIDGET(gtk_window_of("hiding"))); }));
  // visible is true: the place was saved as shown, not after the hide.
  EXPECT_EQ(saved_states()["hiding"], expected);

  // Closed by the shell.
  auto closed = create("closed");
  place("closed", {80, 90, 430, 320, true});
  ASSERT_TRUE(closed->close());
  EXPECT_EQ(saved_states()["closed"],
            (json{{"x", 80}, {"y", 90}, {"width", 430}, {"height", 320}, {"maximized", false}, {"fullscreen", false},
                  {"visible", true}}));
  // Saving "closed" rewrote the file without dropping the entry saved earlier for "closing".
  EXPECT_EQ(saved_states()["closing"], expected) << "another window's state was lost";

  // And made again as it was left.
  auto again = create("closing");
  // A new window with the label "closing" reads that entry and opens at 60,70, 420 by 310.
  EXPECT_EQ(settled("closing", left), left);
  ASSERT_TRUE(again->close());
  // hiding was only hidden, so it is closed here.
  ASSERT_TRUE(hiding->close());
}

TEST(WindowState, AFileNestedTooDeepIsUnreadableAndReplaced) {
  // (1048576 - 16) / 2 = 524280 opening and as many closing brackets, so the file is a little over
  // 1 MiB.
  const std::size_t depth = ((1u << 20) - 16) / 2;
  fs::create_directories(state_file().parent_path());
  std::ofstream(state_file()) << "{\"other\":" << std::string(depth, '[') << std::string(depth, ']') << "}";
  auto w = create("nested");
  // The deep file cannot be read, so the window gets the default 400 by 300 somewhere on the
  // screen.
  settled("nested", {0, 0, 400, 300, true}, true);
  place("nested", {30, 40, 410, 305, true});
  ASSERT_TRUE(w->close());
  std::ifstream in(state_file());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Under 4096 bytes means the deep text was not carried over.
  ASSERT_LT(text.size(), 4096u) << "the file was not replaced";
  // Only the closed window's entry remains; "other" from the unreadable file is dropped.
  EXPECT_EQ(json::parse(text, nullptr, false),
            (json{{"nested", {{"x", 30}, {"y", 40}, {"width", 410}, {"height", 305}, {"maximized", false},
                              {"fullscreen", false}, {"visible", true}}}}));
}

TEST(WindowState, ThePageGetsTheInnerSizeWithTheMenuBarOutsideIt) {
  // Created hidden, with a least size of 1024 by 640, so the menu bar is in place before the
  // window is first shown.
  auto w = create("menu", [](host::WindowOptions& o) {
    o.width = 1280;
    o.height = 800;
    o.min_width = 1024;
    o.min_height = 640;
    o.visible = false;
  });
  host::MenuBarModel model;
  model.submenus = {{"File", {{host::MenuAction::CloseWindow, "Close Window"}}},
                    {"Edit", {{host::MenuAction::Copy, "Copy"}}}};
  ASSERT_TRUE(harness::app().menu_bar().set_menu_bar(model, "menu"));
  ASSERT_TRUE(w->show());
  // What the webview is given and what the page sees, once they agree.
  json seen;
  // First waits for the webview's allocation on the main thread, then polls the page's innerWidth
  // and innerHeight every 50 ms until they agree with it.
  auto shows = [&](int width, int height) {
    return harness::on_main_eventually([&] {
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(gtk_window_of("menu")));
      seen = {{"allocated", {gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)}}};
      return gtk_widget_get_allocated_width(view) == width && gtk_widget_get_allocated_height(view) == height;
    }) && quibel::test::eventually([&] {
      seen["page"] = harness::evaluate(*w, "[window.innerWidth, window.innerHeight]");
      return seen["page"] == json{width, height};
    }, quibel::test::deadline(), std::chrono::milliseconds(50));
  };
  EXPECT_TRUE(shows(1280, 800)) << seen;
  int menu_bar = 0;
  harness::run_on_main([&] {
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window_of("menu"), &width, &height);
    // The window's height minus the page's 800 is the height of the menu bar.
    menu_bar = height - 800;
  });
  EXPECT_GT(menu_bar, 0) << "no menu bar on the window";

  // Made as small as the window may be: the page still gets the least inner size.
  harness::run_on_main([] { gtk_window_resize(gtk_window_of("menu"), 300, 200); });
  // A resize below the least size is held at it, so the view and the page get 1024 by 640.
  EXPECT_TRUE(shows(1024, 640)) << seen;
  ASSERT_TRUE(w->close());
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/quibel-window-state-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates a folder only the user may enter.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  // HOME is set before the XDG variables so that each of them lies under it.
  home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // the web process may outlive this run's HOME
  // Registered before run; create() opens every window on this page unless adjust changes the URL.
  harness::set_page("app", "/state.html", "<!doctype html><body>state</body>");

  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.windowstatetest" + std::to_string(::getpid());
  definition.name = "Quibel";
  definition.version = "0.0.21";
  // The window-state plugin is given these five flags.
  definition.plugins = {{"window-state", {{"flags", {"size", "position", "maximized", "visible", "fullscreen"}}}}};
  int code = harness::run(argc, argv, std::move(definition));
  std::error_code ec;
  // The temporary HOME is removed after the run; errors go into ec and do not change the exit
  // code.
  fs::remove_all(home, ec);
  return code;
}
