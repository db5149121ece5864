// The menu family: context menus, window menu bars and the application's bar.

#include <vector>

#include "platform_fixture.hpp"
#include "app_menu/app_menu.hpp"

namespace {

using namespace platform_test;

// Waits until `take`, shown each toplevel window on the main thread, takes one.
bool take_toplevel(const std::function<bool(GtkWidget*)>& take) {
  // Each try lists the toplevels afresh, so a menu window that appears only after the call is seen
  // on a later try. The loop stops at the first window `take` accepts. g_list_free releases only
  // the list's links, not the windows.
  return harness::on_main_eventually([&] {
    bool taken = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr && !taken; l = l->next) taken = take(GTK_WIDGET(l->data));
    g_list_free(all);
    return taken;
  });
}

// How many menus hang on the window labelled `label`. Main thread.
int menus_attached_to(const std::string& label) {
  // A popped-up GtkMenu sits in a toplevel of its own. It counts here only when its attach widget
  // is the GtkWindow of the window labelled `label`.
  GtkWidget* window = GTK_WIDGET(gtk_window_of(label));
  int count = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    if (child != nullptr && GTK_IS_MENU(child) && gtk_menu_get_attach_widget(GTK_MENU(child)) == window) ++count;
  }
  g_list_free(all);
  return count;
}

TEST(PlatformCommands, AContextMenuPopsUpAndTellsItsPageWhichItemWasChosen) {
  // The script builds Rename, then a separator, then inserts Pin between them. It tries a few
  // refused calls and pops the menu up last. It reports every answer at once under "menu".
  PageWindow w("quibel-editor-menu", "menu.html", R"JS(
    ipc.listen("menu:item-click", function (e) { report("clicked", e.payload); });
    (async function () {
      var out = {};
      var rename = await call("menu.new", { kind: "MenuItem", options: { id: "rename", text: "Rename", accelerator: "CmdOrCtrl+R" } });
      var pin = await call("menu.new", { kind: "Check", options: { id: "pin", text: "Pin", checked: true } });
      var sep = await call("menu.new", { kind: "Predefined", options: { item: "Separator" } });
      var menu = await call("menu.new", { kind: "Menu", options: { items: [[rename.ok[0], "MenuItem"], [sep.ok[0], "Predefined"]] } });
      var m = { rid: menu.ok[0], kind: "Menu" };
      out.insert = await call("menu.insert", Object.assign({ items: [pin.ok[0], "Check"], position: 1 }, m));
      out.self = await call("menu.append", Object.assign({ items: [menu.ok[0], "Menu"] }, m));
      out.items = await call("menu.items", m);
      out.get = await call("menu.get", Object.assign({ id: "pin" }, m));
      out.checked = await call("menu.is_checked", { rid: pin.ok[0], kind: "Check" });
      out.setText = await call("menu.set_text", { rid: rename.ok[0], kind: "MenuItem", text: "Rename…" });
      out.text = await call("menu.text", { rid: rename.ok[0], kind: "MenuItem" });
      out.wrongKind = await call("menu.text", { rid: rename.ok[0], kind: "Check" });
      out.services = await call("menu.new", { kind: "Predefined", options: { item: "Services" } });
      out.help = await call("menu.set_as_help_menu_for_nsapp", m);
      out.badPlace = await call("menu.popup", Object.assign({ at: { x: "left", y: 1 } }, m));
      out.popup = await call("menu.popup", m);
      report("menu", out);
    })();
  )JS");
  json out = harness::wait_report("menu");
  EXPECT_EQ(out["insert"], ok(nullptr));
  EXPECT_EQ(out["self"], failed("menu.append: a menu cannot be an item"));
  // Pin was inserted at position 1 of [Rename, separator], so the menu holds three items and the
  // Check is the second.
  ASSERT_EQ(out["items"]["ok"].size(), 3u);
  EXPECT_EQ(out["items"]["ok"][1][1], "Check");
  EXPECT_EQ(out["get"]["ok"][1], "Check");
  EXPECT_EQ(out["checked"], ok(true));
  EXPECT_EQ(out["text"], ok("Rename…"));
  // The rid belongs to a MenuItem, so asking for it as a Check is refused, even though the text
  // exists.
  EXPECT_TRUE(out["wrongKind"]["err"].get<std::string>().ends_with("is not a Check"));
  EXPECT_EQ(out["services"], failed("the predefined menu item Services is not available on Linux"));
  EXPECT_EQ(out["help"], failed("menu.set_as_help_menu_for_nsapp is not available on Linux"));
  // The position's x must be a number; the string "left" fails argument checking before any menu
  // is shown.
  EXPECT_EQ(out["badPlace"], failed("invalid args `at.x` for command `menu.popup`: expected a number"));
  // The popup call answers at once, while the menu appears asynchronously; take_toplevel below
  // waits for it.
  EXPECT_EQ(out["popup"], ok(nullptr));
  // The user chooses "Rename…" in the menu that popped up.
  ASSERT_TRUE(take_toplevel([](GtkWidget* t) {
    GtkWidget* menu = gtk_bin_get_child(GTK_BIN(t));
    // A menu that is not yet mapped is skipped, so the wait retries until the popped-up one is on
    // screen.
    if (menu == nullptr || !GTK_IS_MENU(menu) || !gtk_widget_get_mapped(menu)) return false;
    bool chosen = false;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* it = items; it != nullptr && !chosen; it = it->next) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(it->data));
      if (label != nullptr && GTK_IS_LABEL(label) && std::string(gtk_label_get_text(GTK_LABEL(label))) == "Rename…") {
        // Activating the item sends the click to the page; deactivating the shell then closes the
        // popup, as a user's click would. That lets the check below see no menu left.
        gtk_menu_item_activate(GTK_MENU_ITEM(it->data));
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
        chosen = true;
      }
    }
    g_list_free(items);
    return chosen;
  }));
  // The page's listener gets the chosen item's id as its payload.
  EXPECT_EQ(harness::wait_report("clicked"), (json{{"id", "rename"}}));
  // No menu of the window outlives its choice; the refused call made none.
  EXPECT_TRUE(harness::on_main_eventually([] { return menus_attached_to("quibel-editor-menu") == 0; }))
      << "a menu of the window is still there";
}

// What the window labelled `label` shows as menu bars: per bar, "Title: item, -, item" for each of
// its entries (the items of a submenu, "-" a separator; none for a plain item). Main thread.
std::vector<std::vector<std::string>> shown_bars(const std::string& label) {
  std::vector<std::vector<std::string>> out;
  auto w = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window(label));
  // A missing or unrealized window gives an empty list, which never equals the expected bars, so
  // shows_bars keeps waiting.
  if (!w || w->gtk_window() == nullptr) return out;
  std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
    if (GTK_IS_MENU_BAR(widget)) {
      // A hidden bar is left out, so a bar that was replaced and hidden does not show.
      if (!gtk_widget_is_visible(widget)) return;
      std::vector<std::string> entries;
      GList* items = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* it = items; it != nullptr; it = it->next) {
        const char* title = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
        std::string entry = std::string(title != nullptr ? title : "") + ":";
        // A top entry's submenu is not one of its container children, so it is read through
        // gtk_menu_item_get_submenu.
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(it->data))) {
          GList* subs = gtk_container_get_children(GTK_CONTAINER(sub));
          for (GList* s = subs; s != nullptr; s = s->next) {
            const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(s->data));
            // A separator's label is replaced by "-", so it shows as a dash.
            if (GTK_IS_SEPARATOR_MENU_ITEM(s->data)) text = "-";
            // The first sub-item follows the colon after a space, and the rest after ", ". For
            // example, File with Save and Wrap gives "File: Save, Wrap".
            entry += std::string(s == subs ? " " : ", ") + (text != nullptr ? text : "");
          }
          g_list_free(subs);
        }
        entries.push_back(entry);
      }
      g_list_free(items);
      out.push_back(entries);
    } else if (GTK_IS_CONTAINER(widget)) {
      // The C callback is a captureless lambda that calls `visit` through the gpointer. This
      // recurses into every child, internal ones included, until it meets menu bars.
      gtk_container_forall(
          GTK_CONTAINER(widget), [](GtkWidget* c, gpointer v) { (*static_cast<std::function<void(GtkWidget*)>*>(v))(c); },
          &visit);
    }
  };
  visit(GTK_WIDGET(w->gtk_window()));
  return out;
}

// Waits until the window shows exactly these bars; says what it shows otherwise.
::testing::AssertionResult shows_bars(const std::string& label, const std::vector<std::vector<std::string>>& bars) {
  // The expected bars are checked again on every try until they match or the wait gives up.
  if (harness::on_main_eventually([&] { return shown_bars(label) == bars; })) return ::testing::AssertionSuccess();
  std::vector<std::vector<std::string>> shown;
  // On failure the bars are read once more, on the main thread, only to print what the window
  // shows.
  harness::run_on_main([&] { shown = shown_bars(label); });
  return ::testing::AssertionFailure() << label << " shows " << ::testing::PrintToString(shown);
}

// The user chooses the entry `text` of the window's bar, at its top or in one of its submenus.
bool choose_in_bar(const std::string& label, const std::string& text) {
  // The tree is searched depth first and the first item whose label matches wins. Later visits
  // return at once once one is found.
  return harness::on_main_eventually([&] {
    auto w = std::static_pointer_cast<host::gtk::GtkWebWindow>(harness::app().window(label));
    if (!w || w->gtk_window() == nullptr) return false;
    GtkMenuItem* found = nullptr;
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
      if (found != nullptr) return;
      if (GTK_IS_MENU_ITEM(widget)) {
        const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        if (l != nullptr && text == l) found = GTK_MENU_ITEM(widget);
        // Submenus are not container children of their item, so the search descends into them
        // explicitly.
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) visit(sub);
      } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget), [](GtkWidget* c, gpointer v) { (*static_cast<std::function<void(GtkWidget*)>*>(v))(c); },
            &visit);
      }
    };
    visit(GTK_WIDGET(w->gtk_window()));
    // Activating emits the item's activate signal, as a user's choice would.
    if (found != nullptr) gtk_menu_item_activate(found);
    return found != nullptr;
  });
}

TEST(PlatformCommands, APageMenuBecomesAWindowsMenuBarOrTheApplicationsAndItsClicksReachThatPage) {
  PageWindow editor("quibel-editor-bar", "bar.html", R"JS(
    ipc.listen("menu:item-click", function (e) { report("editor-clicked", e.payload); });
    (async function () {
      var out = {};
      var save = await call("menu.new", { kind: "MenuItem", options: { id: "save", text: "Save" } });
      var wrap = await call("menu.new", { kind: "Check", options: { id: "wrap", text: "Wrap", checked: true } });
      var file = await call("menu.new", { kind: "Submenu", options: { text: "File", items: [[save.ok[0], "MenuItem"], [wrap.ok[0], "Check"]] } });
      var help = await call("menu.new", { kind: "MenuItem", options: { id: "help", text: "Help" } });
      var menu = await call("menu.new", { kind: "Menu", options: { items: [[file.ok[0], "Submenu"], [help.ok[0], "MenuItem"]] } });
      window.save = save.ok[0];
      out.submenu = await call("menu.set_as_window_menu", { rid: file.ok[0], kind: "Submenu" });
      out.elsewhere = await call("menu.set_as_window_menu", { rid: menu.ok[0], kind: "Menu", window: "nope" });
      out.bar = await call("menu.set_as_window_menu", { rid: menu.ok[0], kind: "Menu" });
      report("bar", out);
    })();
  )JS");
  json out = harness::wait_report("bar");
  // Only a Menu may become a bar; the File Submenu is refused.
  EXPECT_EQ(out["submenu"], failed("menu.set_as_window_menu: only a menu can be a menu bar"));
  // A `window` label that names no window is refused.
  EXPECT_EQ(out["elsewhere"], failed("window not found: nope"));
  EXPECT_EQ(out["bar"], ok(nullptr));
  using Bars = std::vector<std::vector<std::string>>;
  // "Help:" has nothing after the colon because Help is a plain item with no submenu.
  EXPECT_TRUE(shows_bars("quibel-editor-bar", Bars{{"File: Save, Wrap", "Help:"}}));
  // Both a submenu item and a plain top item reach the page as clicks with their ids.
  ASSERT_TRUE(choose_in_bar("quibel-editor-bar", "Save"));
  EXPECT_EQ(harness::wait_report("editor-clicked"), (json{{"id", "save"}}));
  ASSERT_TRUE(choose_in_bar("quibel-editor-bar", "Help"));
  EXPECT_EQ(harness::wait_report("editor-clicked"), (json{{"id", "help"}}));
  // The bar follows a change to its menu.
  harness::evaluate(*editor, "void call('menu.set_text', { rid: window.save, kind: 'MenuItem', text: 'Save As…' })"
                             ".then(function (r) { report('renamed', r); })");
  EXPECT_EQ(harness::wait_report("renamed"), ok(nullptr));
  // Renaming Save through its rid changes the bar already shown, without setting it again.
  EXPECT_TRUE(shows_bars("quibel-editor-bar", Bars{{"File: Save As…, Wrap", "Help:"}}));

  // The application's bar: in place of the shell's own on the window that shows it.
  PageWindow main("main", "appbar.html", R"JS(
    ipc.listen("menu:item-click", function (e) { report("main-clicked", e.payload); });
    report("appbar-loaded", true);
  )JS");
  // The page must be loaded before the shell's bar is installed on its window.
  harness::wait_report("appbar-loaded");
  ASSERT_TRUE(quibel::app_menu::install(harness::app()));
  const Bars shell_bar{{"Quibel: About Quibel, -, Hide Quibel, -, Quit Quibel", "File: Close Window",
                        "Edit: Undo, Redo, -, Cut, Copy, Paste, Select All", "View: Enter Full Screen",
                        "Window: Minimize, Zoom, -, Close Window", "Help:"}};
  // The shell's bar has six top entries; "-" marks separators within their submenus.
  EXPECT_TRUE(shows_bars("main", shell_bar));
  harness::evaluate(*main, R"JS(void (async function () {
    var chat = await call("menu.new", { kind: "MenuItem", options: { id: "new-chat", text: "New chat" } });
    var sub = await call("menu.new", { kind: "Submenu", options: { text: "Chat", items: [[chat.ok[0], "MenuItem"]] } });
    var menu = await call("menu.new", { kind: "Menu", options: { items: [[sub.ok[0], "Submenu"]] } });
    report("app-menu", await call("menu.set_as_app_menu", { rid: menu.ok[0], kind: "Menu" }));
  })())JS");
  EXPECT_EQ(harness::wait_report("app-menu"), ok(nullptr));
  // The page's app menu replaces the whole shell bar on "main".
  EXPECT_TRUE(shows_bars("main", Bars{{"Chat: New chat"}}));
  // Setting the app menu leaves another window's own bar untouched.
  EXPECT_TRUE(shows_bars("quibel-editor-bar", Bars{{"File: Save As…, Wrap", "Help:"}})) << "a window's own bar stays";
  ASSERT_TRUE(choose_in_bar("main", "New chat"));
  EXPECT_EQ(harness::wait_report("main-clicked"), (json{{"id", "new-chat"}}));
  // The shell sets its own bar again (as on a change of language): it replaces the page's.
  ASSERT_TRUE(quibel::app_menu::install(harness::app()));
  // Installing the shell's bar again puts back all six of its entries in place of the page's.
  EXPECT_TRUE(shows_bars("main", shell_bar));
}

}  // namespace

// The fixture's runner runs the tests.
int main(int argc, char** argv) { return platform_test::run(argc, argv); }
