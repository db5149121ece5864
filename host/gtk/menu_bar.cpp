// The menu bar as a GMenu model of the GtkApplication, shown only on the window it is set for. Its
// entries name actions of the application ("app.copy", ...) that this file performs; none gets an
// accelerator, and GTK's own F10 binding is switched off, so every key reaches the page.
//
// The application gets one GMenu as its menu bar at start-up, before any window exists, and a new
// bar replaces that menu's contents: a window takes the application's menu bar when it is realized
// and follows changes inside it, not a later gtk_application_set_menubar.
#include <array>
#include <string_view>

#include "desktop.hpp"
#include "gtk_app.hpp"
#include "host/log.hpp"
#include "main_thread.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::menu";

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

class GtkMenuBarHost final : public MenuBar {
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
      GtkWindow* target = nullptr;
      if (auto w = std::dynamic_pointer_cast<GtkWebWindow>(app_.window(window_label))) target = w->gtk_window();
      for (GList* l = gtk_application_get_windows(app_.gtk_application()); l != nullptr; l = l->next) {
        if (GTK_IS_APPLICATION_WINDOW(l->data)) {
          gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(l->data), l->data == target ? TRUE : FALSE);
        }
      }
      return {};
    });
  }

 private:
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
};

}  // namespace

std::unique_ptr<MenuBar> make_menu_bar(GtkApp& app) { return std::make_unique<GtkMenuBarHost>(app); }

}  // namespace host::gtk
