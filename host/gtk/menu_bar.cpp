// The shell's menu bar as a GMenu model of the GtkApplication, shown only on the window it is set
// for. Its entries name actions of the application ("app.copy", ...) that this file performs; none
// gets an accelerator, and GTK's own F10 binding is switched off, so every key reaches the page.
//
// The application gets one GMenu as its menu bar at start-up, before any window exists, and a new
// bar replaces that menu's contents: a window takes the application's menu bar when it is realized
// and follows changes inside it, not a later gtk_application_set_menubar.
//
// A page's menu bar is a GtkMenuBar of its own: the window's webview moves into a vertical box the
// first time, below the bar. A window's own bar is kept on the GtkWindow and goes with it.
#include <array>
#include <string_view>

#include "desktop.hpp"
#include "gtk_app.hpp"
#include "host/core/glib_ref.hpp"
#include "host/log.hpp"
#include "main_thread.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::menu_bar";

struct ActionName {
  MenuAction action;
  const char* name;
};
constexpr std::array<ActionName, 13> kActions{{
    {MenuAction::About, "about"},
    {MenuAction::Hide, "hide"},
    {MenuAction::Quit, "quit"},
    {MenuAction::CloseWindow, "close-window"},
    {MenuAction::Undo, "undo"},
    {MenuAction::Redo, "redo"},
    {MenuAction::Cut, "cut"},
    {MenuAction::Copy, "copy"},
    {MenuAction::Paste, "paste"},
    {MenuAction::SelectAll, "select-all"},
    {MenuAction::FullScreen, "fullscreen"},
    {MenuAction::Minimize, "minimize"},
    {MenuAction::Zoom, "zoom"},
}};

const char* action_name(MenuAction action) {
  for (const auto& a : kActions) {
    if (a.action == action) return a.name;
  }
  return nullptr;
}

const char* editing_command(MenuAction action) {
  switch (action) {
    case MenuAction::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case MenuAction::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case MenuAction::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case MenuAction::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case MenuAction::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuAction::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

WebKitWebView* find_webview(GtkWidget* widget) {
  if (widget == nullptr) return nullptr;
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GListPtr children(gtk_container_get_children(GTK_CONTAINER(widget)));
  for (GList* c = children.get(); c != nullptr && found == nullptr; c = c->next) found = find_webview(GTK_WIDGET(c->data));
  return found;
}

// Sections of a submenu: a separator closes one and starts the next; GTK draws the lines between
// the sections that have items.
GObjectPtr<GMenu> submenu_model(const Submenu& submenu) {
  GObjectPtr<GMenu> menu(g_menu_new());
  GObjectPtr<GMenu> section(g_menu_new());
  auto close_section = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
      g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
    }
    section = GObjectPtr<GMenu>(g_menu_new());
  };
  for (const auto& e : submenu.entries) {
    if (e.action == MenuAction::Separator) {
      close_section();
      continue;
    }
    const std::string detailed = std::string("app.") + action_name(e.action);
    g_menu_append(section.get(), e.text.c_str(), detailed.c_str());
  }
  close_section();
  return menu;
}

constexpr const char* kPageBox = "quibel-page-menu-box";
constexpr const char* kWindowMenu = "quibel-window-menu";

struct WindowMenu {
  std::string label;
  MenuBars::Make make;
};

// Shows `bar` (null: none) above the window's page, in place of the page bar it showed before.
void put_page_bar(GtkWindow* window, GtkWidget* bar) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  GtkWidget* box = child != nullptr && g_object_get_data(G_OBJECT(child), kPageBox) != nullptr ? child : nullptr;
  if (box == nullptr) {
    if (bar == nullptr) return;
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_set_data(G_OBJECT(box), kPageBox, box);
    if (child != nullptr) {
      GObjectPtr<GtkWidget> page(GTK_WIDGET(g_object_ref(child)));
      gtk_container_remove(GTK_CONTAINER(window), child);
      gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
  }
  GListPtr children(gtk_container_get_children(GTK_CONTAINER(box)));
  for (GList* c = children.get(); c != nullptr; c = c->next) {
    if (GTK_IS_MENU_BAR(c->data)) gtk_widget_destroy(GTK_WIDGET(c->data));
  }
  if (bar != nullptr) {
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
  }
}

class GtkMenuBarHost final : public MenuBars {
 public:
  explicit GtkMenuBarHost(GtkApp& app) : app_(app), bar_(g_menu_new()) {
    // Runs after GTK's own start-up (set earlier, it is not taken over) and before the application's.
    startup_ = g_signal_connect(app.gtk_application(), "startup", G_CALLBACK(on_startup), this);
    window_added_ = g_signal_connect(app.gtk_application(), "window-added", G_CALLBACK(on_window_added), this);
  }
  ~GtkMenuBarHost() override {
    g_signal_handler_disconnect(app_.gtk_application(), startup_);
    g_signal_handler_disconnect(app_.gtk_application(), window_added_);
  }
  GtkMenuBarHost(const GtkMenuBarHost&) = delete;
  GtkMenuBarHost& operator=(const GtkMenuBarHost&) = delete;

  VoidResult set_menu_bar(const MenuBarModel& model, const std::string& window_label) override {
    return call_on_main(app_, [this, &model, &window_label]() -> VoidResult {
      add_actions();
      about_ = model.about;
      g_menu_remove_all(bar_.get());
      for (const auto& submenu : model.submenus) {
        auto items = submenu_model(submenu);
        g_menu_append_submenu(bar_.get(), submenu.title.c_str(), G_MENU_MODEL(items.get()));
      }
      shell_window_ = window_label;
      app_menu_ = nullptr;
      show_bars();
      return {};
    });
  }

  void set_window_menu(GtkWindow* window, const std::string& label, Make make) override {
    add_actions();
    auto menu = hand_over(WindowMenu{label, std::move(make)});
    g_object_set_data_full(G_OBJECT(window), kWindowMenu, menu.data, menu.destroy);
    show_bars();
  }

  void set_app_menu(Make make) override {
    add_actions();
    app_menu_ = std::move(make);
    show_bars();
  }

  void refresh() override { show_bars(); }

 private:
  // Each window shows its own bar, else (the shell's window) the page's application bar or the
  // shell's, else none.
  void show_bars() {
    GtkWindow* shell = nullptr;
    if (auto w = std::dynamic_pointer_cast<GtkWebWindow>(app_.window(shell_window_))) shell = w->gtk_window();
    for (GList* l = gtk_application_get_windows(app_.gtk_application()); l != nullptr; l = l->next) {
      GtkWindow* window = GTK_WINDOW(l->data);
      const auto* own = static_cast<const WindowMenu*>(g_object_get_data(G_OBJECT(window), kWindowMenu));
      GtkWidget* page_bar = nullptr;
      if (own != nullptr) {
        page_bar = own->make(own->label);
      } else if (window == shell && app_menu_) {
        page_bar = app_menu_(shell_window_);
      }
      if (GTK_IS_APPLICATION_WINDOW(window)) {
        const bool shell_bar = window == shell && page_bar == nullptr;
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), shell_bar ? TRUE : FALSE);
      }
      put_page_bar(window, page_bar);
    }
  }

  // Once: the actions the entries name, and no key that opens the menu bar.
  void add_actions() {
    if (actions_added_) return;
    actions_added_ = true;
    for (const auto& a : kActions) {
      GObjectPtr<GSimpleAction> action(g_simple_action_new(a.name, nullptr));
      g_signal_connect(action.get(), "activate", G_CALLBACK(on_activate), this);
      g_action_map_add_action(G_ACTION_MAP(app_.gtk_application()), G_ACTION(action.get()));
    }
    g_object_set(gtk_settings_get_default(), "gtk-menu-bar-accel", "", nullptr);
  }

  static void on_activate(GSimpleAction* action, GVariant*, gpointer self) {
    try {
      const std::string_view name = g_action_get_name(G_ACTION(action));
      for (const auto& a : kActions) {
        if (name == a.name) static_cast<GtkMenuBarHost*>(self)->perform(a.action);
      }
    } catch (const std::exception& e) {
      QLOG_ERROR(kTarget, "menu action failed: {}", e.what());
    } catch (...) {
      QLOG_ERROR(kTarget, "menu action failed");
    }
  }

  static void on_startup(GApplication*, gpointer self) {
    auto* host = static_cast<GtkMenuBarHost*>(self);
    gtk_application_set_menubar(host->app_.gtk_application(), G_MENU_MODEL(host->bar_.get()));
  }

  // New windows show no menu bar until one is set for them.
  static void on_window_added(GtkApplication*, GtkWindow* window, gpointer) {
    if (GTK_IS_APPLICATION_WINDOW(window)) gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  }

  void perform(MenuAction action) {
    GtkApplication* gapp = app_.gtk_application();
    GtkWindow* focused = gtk_application_get_active_window(gapp);
    if (const char* command = editing_command(action)) {
      WebKitWebView* view = focused != nullptr ? find_webview(GTK_WIDGET(focused)) : nullptr;
      if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
      return;
    }
    switch (action) {
      case MenuAction::About:
        gtk_show_about_dialog(focused, "program-name", about_.name.c_str(), "version", about_.version.c_str(), nullptr);
        return;
      case MenuAction::Hide: {
        GListPtr windows(g_list_copy(gtk_application_get_windows(gapp)));
        for (GList* l = windows.get(); l != nullptr; l = l->next) gtk_widget_hide(GTK_WIDGET(l->data));
        return;
      }
      case MenuAction::Quit: app_.exit(0); return;
      default: break;
    }
    if (focused == nullptr) return;
    switch (action) {
      case MenuAction::CloseWindow: gtk_window_close(focused); return;  // a refusable close request
      case MenuAction::FullScreen: {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(focused));
        const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        full ? gtk_window_unfullscreen(focused) : gtk_window_fullscreen(focused);
        return;
      }
      case MenuAction::Minimize: gtk_window_iconify(focused); return;
      case MenuAction::Zoom:
        gtk_window_is_maximized(focused) ? gtk_window_unmaximize(focused) : gtk_window_maximize(focused);
        return;
      default: return;
    }
  }

  GtkApp& app_;
  GObjectPtr<GMenu> bar_;
  gulong startup_ = 0;
  gulong window_added_ = 0;
  bool actions_added_ = false;  // main thread
  AboutInfo about_;             // main thread
  std::string shell_window_;    // main thread: the label of the window that shows the shell's bar
  Make app_menu_;               // main thread: a page's application bar, if one is set
};

}  // namespace

std::unique_ptr<MenuBars> make_menu_bar(GtkApp& app) { return std::make_unique<GtkMenuBarHost>(app); }

}  // namespace host::gtk
