// The window and window-state families: operations and queries, dragging a window without a
// frame, and saved window places.

#include "platform_fixture.hpp"

namespace {

using namespace platform_test;

// The page runs every command in turn and reports all answers at once as "ops", so the order in
// the script matters: "hidden" is read after "hide", "shown" after "show", and "decorated" after
// "undecorate".
TEST(PlatformCommands, WindowOperationsAndQueries) {
  PageWindow w("quibel-editor-ops", "ops.html", R"JS(
    (async function () {
      var out = {};
      out.title = await call("window.title");
      out.visible = await call("window.is_visible");
      out.hide = await call("window.hide", { label: "quibel-editor-ops" });
      out.hidden = await call("window.is_visible");
      out.show = await call("window.show");
      out.shown = await call("window.is_visible");
      out.undecorate = await call("window.set_decorations", { value: false });
      out.decorated = await call("window.is_decorated");
      out.noValue = await call("window.set_decorations", {});
      out.size = await call("window.inner_size");
      out.scale = await call("window.scale_factor");
      out.monitors = await call("window.available_monitors");
      out.windows = await call("window.get_all_windows");
      out.other = await call("window.show", { label: "nope" });
      out.ios = await call("window.activity_name");
      out.center = await call("window.center");
      report("ops", out);
    })();
  )JS");
  // Each field of the report is one command's answer, compared below against the fixture's ok,
  // failed or not_found forms.
  json out = harness::wait_report("ops");
  EXPECT_EQ(out["title"], ok("title of quibel-editor-ops"));
  EXPECT_EQ(out["visible"], ok(true));
  EXPECT_EQ(out["hide"], ok(nullptr));
  EXPECT_EQ(out["hidden"], ok(false));
  EXPECT_EQ(out["shown"], ok(true));
  EXPECT_EQ(out["decorated"], ok(false));
  // A set_decorations call without a value is refused with an argument error naming the missing
  // key; it does not fall back to a default.
  EXPECT_EQ(out["noValue"],
            failed("invalid args `value` for command `window.set_decorations`: missing required key value"));
  // The single 1280 by 800 monitor expected below matches the virtual display the tests run on.
  EXPECT_EQ(out["size"], ok({{"width", 400}, {"height", 300}}));
  EXPECT_EQ(out["scale"], ok(1));
  // ASSERT, not EXPECT, so that indexing element 0 below cannot read past an empty list.
  ASSERT_EQ(out["monitors"]["ok"].size(), 1u);
  EXPECT_EQ(out["monitors"]["ok"][0]["size"], (json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(out["windows"], ok({"quibel-editor-ops"}));
  // A label that names no window fails with its own text instead of acting on the calling window.
  EXPECT_EQ(out["other"], failed("window not found: nope"));
  // A command meant for another platform fails with a platform text, while a name the host does
  // not know at all, such as window.center, gets the separate not-found answer.
  EXPECT_EQ(out["ios"], failed("window.activity_name is not available on Linux"));
  EXPECT_EQ(out["center"], not_found("window.center"));
}

// Judging by the expected answers, press with false leaves a button held and press with true lets
// it go, so start_dragging succeeds only between the two.
TEST(PlatformCommands, TheSplashWindowMovesWhileAPressInItIsHeld) {
  auto w = loaded("splash", [](host::WindowOptions& o) { o.decorations = false; });
  // Each drag() is a fresh call from the splash window's page, so each result reflects the button
  // state at that moment.
  auto drag = [&] { return call_from(*w, "window.start_dragging"); };
  EXPECT_EQ(drag(), failed("window.start_dragging needs a mouse button held down in the window"));
  press("splash", false);
  EXPECT_EQ(drag(), ok(nullptr));
  press("splash", true);
  EXPECT_EQ(drag(), failed("window.start_dragging needs a mouse button held down in the window"));
}

TEST(PlatformCommands, WindowStateNeverRestoresAWindowHiddenOrOffEveryScreen) {
  auto w = loaded("quibel-huddle-state", [](host::WindowOptions& o) {
    o.width = 300;
    o.height = 200;
  });
  auto invoke = [&](const std::string& cmd, const json& args) { return call_from(*w, cmd, args); };
  // gw is looked up on the main thread, where GTK calls must run, and reused by the polling
  // lambdas below.
  GtkWindow* gw = nullptr;
  harness::run_on_main([&] {
    gw = gtk_window_of("quibel-huddle-state");
    gtk_window_move(gw, 40, 50);
  });
  // The move lands asynchronously, so the test waits for GTK to report 40,50 before saving; saving
  // earlier could record the old place.
  ASSERT_TRUE(harness::on_main_eventually([&] {
    int x, y;
    gtk_window_get_position(gw, &x, &y);
    return x == 40 && y == 50;
  }));
  // This save, made while the window is shown at 40,50, fixes the place that the hidden save below
  // keeps.
  EXPECT_EQ(invoke("window-state.save_window_state", {{"flags", 63}}), ok(nullptr));
  // Saved again while hidden, with every flag the page may give: the place stays the one it had
  // when shown, and decorations are not part of the state.
  ASSERT_EQ(invoke("window.hide", json::object()), ok(nullptr));
  EXPECT_EQ(invoke("window-state.save_window_state", {{"flags", 63}}), ok(nullptr));
  // Permissions must be exactly owner read and write, with no group or other bits.
  const auto file = home / ".config" / harness::app().paths().config.filename() / ".window-state.json";
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(file);
  json saved = json::parse(in);
  // The saved entry records visible false from the hidden save, yet the restore below leaves the
  // window shown.
  EXPECT_EQ(saved["quibel-huddle-state"], (json{{"width", 300}, {"height", 200}, {"x", 40}, {"y", 50},
                                                {"maximized", false}, {"fullscreen", false}, {"visible", false}}));
  ASSERT_EQ(invoke("window.show", json::object()), ok(nullptr));
  EXPECT_EQ(invoke("window-state.restore_state", {{"label", "quibel-huddle-state"}, {"flags", 63}}), ok(nullptr));
  EXPECT_EQ(invoke("window.is_visible", json::object()), ok(true));

  // A place on a screen is taken; one off every screen is not, while the size saved with it is.
  auto save = [&](int x, int y, int width) {
    // Only x, y and width of the earlier saved entry change; the whole file is rewritten so the
    // next restore reads it.
    saved["quibel-huddle-state"].update({{"x", x}, {"y", y}, {"width", width}});
    std::ofstream(file) << saved.dump();
  };
  // Polls on the main thread until position and width both match, since a restore's move and
  // resize land asynchronously.
  auto placed = [&](int x, int y, int width) {
    return harness::on_main_eventually([&] {
      int px, py, pw, ph;
      gtk_window_get_position(gw, &px, &py);
      gtk_window_get_size(gw, &pw, &ph);
      return px == x && py == y && pw == width;
    });
  };
  save(120, 130, 300);
  EXPECT_EQ(invoke("window-state.restore_state", {{"label", "quibel-huddle-state"}, {"flags", 3}}), ok(nullptr));
  EXPECT_TRUE(placed(120, 130, 300));
  // 5000,4000 lies outside the 1280 by 800 screen, so the window keeps 120,130 while the new width
  // 310 is still applied.
  save(5000, 4000, 310);
  EXPECT_EQ(invoke("window-state.restore_state", {{"label", "quibel-huddle-state"}, {"flags", 3}}), ok(nullptr));
  EXPECT_TRUE(placed(120, 130, 310));
  // The state file's name is reported without any folder.
  EXPECT_EQ(invoke("window-state.filename", json::object()), ok(".window-state.json"));
}

}  // namespace

// All tests run through the fixture's runner instead of gtest's default main.
int main(int argc, char** argv) { return platform_test::run(argc, argv); }
