// menu: menus pages build item by item and pop up over a window (context menus), or make a window's
// menu bar or the application's. A chosen item is sent to the page of the window it was chosen in
// as the event "menu:item-click" with {"id"}; predefined items do what the application menu's
// entries of the same name do. A bar follows later changes to its menu's items.
#include <fmt/format.h>

#include "gtk_app.hpp"
#include "host/core/bridge_protocol.hpp"
#include "host/core/glib_closure.hpp"
#include "platform.hpp"
#include "support/text.hpp"

namespace host::gtk::platform {
namespace {

constexpr const char* kTarget = "quibel_desktop::menu";

enum class Kind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

constexpr std::pair<Kind, const char*> kKinds[] = {{Kind::Menu, "Menu"},     {Kind::Submenu, "Submenu"},
                                                   {Kind::MenuItem, "MenuItem"}, {Kind::Check, "Check"},
                                                   {Kind::Icon, "Icon"},     {Kind::Predefined, "Predefined"}};

const char* kind_name(Kind k) {
  for (const auto& [kind, name] : kKinds) {
    if (kind == k) return name;
  }
  return "";
}

Result<Kind, std::string> kind_of(const std::string& name) {
  for (const auto& [kind, text] : kKinds) {
    if (name == text) return kind;
  }
  return err("unknown menu item kind: " + name);
}

// Predefined items: their default text and the application action they run ("" for none).
struct Predefined {
  const char* item;
  const char* text;
  const char* action;
};
constexpr Predefined kPredefined[] = {
    {"Separator", "", ""},          {"Undo", "Undo", "undo"},
    {"Redo", "Redo", "redo"},       {"Cut", "Cut", "cut"},
    {"Copy", "Copy", "copy"},       {"Paste", "Paste", "paste"},
    {"SelectAll", "Select All", "select-all"}, {"Minimize", "Minimize", "minimize"},
    {"Maximize", "Zoom", "zoom"},   {"Fullscreen", "Toggle Full Screen", "fullscreen"},
    {"Hide", "Hide", "hide"},       {"CloseWindow", "Close Window", "close-window"},
    {"Quit", "Quit", "quit"},       {"About", "About", "about"},
};

Result<const Predefined*, std::string> predefined(const std::string& item) {
  for (const auto& p : kPredefined) {
    if (item == p.item) return &p;
  }
  return err("the predefined menu item " + item + " is not available on Linux");
}

struct Node {
  Kind kind;
  std::uint32_t rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::shared_ptr<Image> icon;
  const Predefined* role = nullptr;
  std::vector<std::shared_ptr<Node>> items;
  bool holds_items() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

host::Json ref(const Node& n) { return host::Json::array({n.rid, kind_name(n.kind)}); }

using NodeResult = Result<std::shared_ptr<Node>, std::string>;

// A node the page holds by [rid, kind].
NodeResult node(Request& q, std::uint32_t rid, const std::string& kind) {
  QTRY(auto n, q.services.resources.get<Node>(rid));
  if (kind_name(n->kind) != kind) return err(fmt::format("resource id {} is not a {}", rid, kind));
  return n;
}
NodeResult self(Request& q) {
  QTRY(auto kind, q.args.get<std::string>("kind"));
  QTRY(auto rid, q.args.get<std::int64_t>("rid"));
  return node(q, static_cast<std::uint32_t>(rid), kind);
}
NodeResult container(Request& q) {
  QTRY(auto n, self(q));
  if (!n->holds_items()) return err(q.command + ": only menus and submenus hold items");
  return n;
}

// Whether `target` is `from` or one of its items, at any depth.
bool reaches(const Node& from, const Node* target) {
  if (&from == target) return true;
  return std::any_of(from.items.begin(), from.items.end(), [&](const auto& c) { return reaches(*c, target); });
}

// A node given as [rid, kind] under `key`.
NodeResult ref_node(Request& q, const host::Json& r, const char* key) {
  if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_string()) {
    return err(q.args.error(key, "expected [rid, kind]"));
  }
  return node(q, r[0].get<std::uint32_t>(), r[1].get<std::string>());
}

// Items given as [[rid, kind], ...] (or one [rid, kind]), to go into `into` when given: a menu
// never comes to hold itself.
Result<std::vector<std::shared_ptr<Node>>, std::string> item_refs(Request& q, const host::Json& given,
                                                                  const Node* into = nullptr) {
  if (!given.is_array()) return err(q.args.error("items", "expected [rid, kind] pairs"));
  host::Json list = !given.empty() && given[0].is_number() ? host::Json::array({given}) : given;
  std::vector<std::shared_ptr<Node>> out;
  for (const auto& r : list) {
    QTRY(auto n, ref_node(q, r, "items"));
    if (n->kind == Kind::Menu) return err(q.command + ": a menu cannot be an item");
    if (into != nullptr && reaches(*n, into)) return err(q.command + ": a menu cannot hold itself");
    out.push_back(std::move(n));
  }
  return out;
}

// The items given under `key`, to go into `into`.
Result<std::vector<std::shared_ptr<Node>>, std::string> items_arg(Request& q, const char* key, const Node* into) {
  QTRY(auto given, q.args.get<host::Json>(key));
  return item_refs(q, given, into);
}

std::shared_ptr<Node> find_id(const Node& in, const std::string& id) {
  for (const auto& c : in.items) {
    if (c->id == id) return c;
    if (auto d = c->holds_items() ? find_id(*c, id) : nullptr) return d;
  }
  return nullptr;
}

// The icon given under "icon" (an image rid), or none.
Result<std::shared_ptr<Image>, std::string> icon_arg(Request& q, const Args& o) {
  QTRY(auto icon, o.optional<std::int64_t>("icon"));
  if (!icon) return std::shared_ptr<Image>();
  return q.services.resources.get<Image>(static_cast<std::uint32_t>(*icon));
}

NodeResult make(Request& q, Kind kind, const Args& o) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  QTRY(n->id, o.get_or<std::string>("id", ""));
  QTRY(n->text, o.get_or<std::string>("text", ""));
  QTRY(n->enabled, o.get_or<bool>("enabled", true));
  QTRY(n->checked, o.get_or<bool>("checked", false));
  QTRY(n->accelerator, o.get_or<std::string>("accelerator", ""));
  QTRY(n->icon, icon_arg(q, o));
  if (kind == Kind::Predefined) {
    QTRY(auto item, o.get_or<std::string>("item", "Separator"));
    QTRY(n->role, predefined(item));
    if (n->text.empty()) n->text = n->role->text;
  }
  if (n->holds_items()) {
    QTRY(auto items, o.get_or<host::Json>("items", host::Json::array()));
    QTRY(n->items, item_refs(q, items));
  }
  n->rid = q.services.resources.add(n);
  if (n->id.empty()) n->id = fmt::format("menu-item-{}", n->rid);
  return n;
}

// A node the shell makes itself, of `options`.
NodeResult make_own(Request& q, Kind kind, host::Json options) {
  return make(q, kind, Args(q.command, std::move(options), Args::Texts::Platform));
}

NodeResult submenu(Request& q, const char* text, std::vector<const char*> items) {
  QTRY(auto sub, make_own(q, Kind::Submenu, {{"text", text}}));
  for (const char* item : items) {
    QTRY(auto n, make_own(q, Kind::Predefined, {{"item", item}}));
    sub->items.push_back(std::move(n));
  }
  return sub;
}

// "CmdOrCtrl+Shift+K" as GTK's key and modifiers, shown beside the item's text.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  *key = 0;
  *mods = static_cast<GdkModifierType>(0);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    start = plus == std::string::npos ? text.size() + 1 : plus + 1;
    const std::string lower = quibel::support::ascii_lower(part);
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_CONTROL_MASK);
    } else if (lower == "shift") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SHIFT_MASK);
    } else if (lower == "alt" || lower == "option") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_MOD1_MASK);
    } else if (lower == "super" || lower == "cmd" || lower == "command" || lower == "meta") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SUPER_MASK);
    } else {
      *key = gdk_keyval_from_name(part.size() == 1 ? lower.c_str() : part.c_str());
      if (*key == GDK_KEY_VoidSymbol) *key = 0;
    }
  }
  return *key != 0;
}

GtkWidget* widget_of(GtkApp& app, const std::string& window, const std::shared_ptr<Node>& n);

// The items of `n` in `shell`, a menu unless given (a menu bar).
GtkWidget* menu_of(GtkApp& app, const std::string& window, const Node& n, GtkWidget* shell = gtk_menu_new()) {
  for (const auto& c : n.items) gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget_of(app, window, c));
  return shell;
}

GtkWidget* widget_of(GtkApp& app, const std::string& window, const std::shared_ptr<Node>& n) {
  if (n->role != nullptr && *n->role->action == '\0') return gtk_separator_menu_item_new();
  GtkWidget* item = n->kind == Kind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
  GtkWidget* label = gtk_accel_label_new(n->text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  guint key;
  GdkModifierType mods;
  if (parse_accelerator(n->accelerator, &key, &mods)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  if (n->icon && n->icon->width > 0) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(n->icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          n->icon->width, n->icon->height, n->icon->width * 4,
                                                          nullptr, nullptr));
    GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(pixbuf.get(), 16, 16, GDK_INTERP_BILINEAR));
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(scaled.get()), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    gtk_container_add(GTK_CONTAINER(item), label);
  }
  gtk_widget_set_sensitive(item, n->enabled);
  if (n->kind == Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n->checked);
  if (n->holds_items()) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu_of(app, window, *n));
    return item;
  }
  connect<void(GtkMenuItem*)>(
      item, "activate", kTarget, "menu item",
      [app = &app, window, id = n->id, action = n->role != nullptr ? n->role->action : nullptr](GtkMenuItem*) {
        if (action != nullptr && *action != '\0') {
          GActionGroup* actions = G_ACTION_GROUP(app->gtk_application());
          if (g_action_group_has_action(actions, action)) g_action_group_activate_action(actions, action, nullptr);
          return;
        }
        if (auto w = std::static_pointer_cast<GtkWebWindow>(app->window(window))) {
          w->deliver_event(event_script("menu:item-click", {{"id", id}}));
        }
      });
  if (n->kind == Kind::Check) {
    connect<void(GtkCheckMenuItem*)>(
        item, "toggled", kTarget, "menu item toggle", [weak = std::weak_ptr<Node>(n)](GtkCheckMenuItem* check) {
          if (auto live = weak.lock()) live->checked = gtk_check_menu_item_get_active(check);
        });
  }
  return item;
}

// The page's menu as a bar maker: each bar is built from the menu as it is then.
Result<MenuBars::Make, std::string> bar_of(Request& q) {
  QTRY(auto menu, self(q));
  if (menu->kind != Kind::Menu) return err(q.command + ": only a menu can be a menu bar");
  return MenuBars::Make(
      [&app = q.app, menu](const std::string& window) { return menu_of(app, window, *menu, gtk_menu_bar_new()); });
}

// The window `key` names, else the caller, while it is there; and its label.
Result<std::pair<std::string, GtkWindow*>, std::string> window_arg(Request& q, const char* key) {
  QTRY(auto label, q.args.get_or<std::string>(key, q.caller));
  auto w = std::static_pointer_cast<GtkWebWindow>(q.app.window(label));
  if (!w || w->gtk_window() == nullptr) return err("window not found: " + label);
  return std::pair{label, w->gtk_window()};
}

// A change to a menu's items reaches the bars that show it.
Handler changing(std::function<VoidResult(Request&)> change) {
  return answer([change = std::move(change)](Request& q) -> Answer {
    if (auto changed = change(q); !changed) return err(changed.error());
    q.app.menu_bars().refresh();
    return nullptr;
  });
}

// A property of the node the page holds by [rid, kind].
template <class T>
Handler property(T Node::*field) {
  return answer([field](Request& q) -> Answer {
    QTRY(auto n, self(q));
    return (*n).*field;
  });
}

// Sets it to the argument `key`, read before the node.
template <class T>
Handler set_property(T Node::*field, const char* key) {
  return changing([field, key](Request& q) -> VoidResult {
    QTRY(T value, q.args.get<T>(key));
    QTRY(auto n, self(q));
    (*n).*field = std::move(value);
    return {};
  });
}

}  // namespace

Result<std::vector<TrayMenuEntry>, std::string> tray_entries(Request& q, const host::Json& menu, const char* key) {
  std::vector<TrayMenuEntry> out;
  if (menu.is_null()) return out;
  QTRY(auto given, ref_node(q, menu, key));
  for (const auto& n : given->items) {
    if (n->holds_items()) return err(q.command + ": tray menus hold no submenus");
    if (n->role != nullptr && *n->role->action == '\0') {
      out.push_back({});
    } else if (n->role != nullptr) {
      return err(q.command + ": tray menus hold no predefined items but separators");
    } else {
      out.push_back({n->id, n->text, n->enabled});
    }
  }
  return out;
}

void add_menu_commands(Registry& r) {
  r["menu.new"] = answer([](Request& q) -> Answer {
    QTRY(Args options, q.args.object("options"));
    QTRY(auto name, q.args.get<std::string>("kind"));
    QTRY(Kind kind, kind_of(name));
    QTRY(auto n, make(q, kind, options));
    return host::Json::array({n->rid, n->id});
  });
  r["menu.create_default"] = answer([](Request& q) -> Answer {
    QTRY(auto menu, make_own(q, Kind::Menu, host::Json::object()));
    QTRY(auto file, submenu(q, "File", {"CloseWindow", "Quit"}));
    QTRY(auto edit, submenu(q, "Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}));
    QTRY(auto view, submenu(q, "View", {"Fullscreen"}));
    QTRY(auto window, submenu(q, "Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}));
    menu->items = {file, edit, view, window};
    return host::Json::array({menu->rid, menu->id});
  });
  r["menu.append"] = changing([](Request& q) -> VoidResult {
    QTRY(auto c, container(q));
    QTRY(auto items, items_arg(q, "items", c.get()));
    for (auto& n : items) c->items.push_back(std::move(n));
    return {};
  });
  r["menu.prepend"] = changing([](Request& q) -> VoidResult {
    QTRY(auto c, container(q));
    QTRY(auto items, items_arg(q, "items", c.get()));
    c->items.insert(c->items.begin(), items.begin(), items.end());
    return {};
  });
  r["menu.insert"] = changing([](Request& q) -> VoidResult {
    QTRY(auto c, container(q));
    QTRY(auto items, items_arg(q, "items", c.get()));
    QTRY(auto at, q.args.get<std::int64_t>("position"));
    if (at < 0 || static_cast<std::size_t>(at) > c->items.size()) return err("menu.insert: position out of range");
    c->items.insert(c->items.begin() + at, items.begin(), items.end());
    return {};
  });
  r["menu.remove"] = changing([](Request& q) -> VoidResult {
    QTRY(auto c, container(q));
    QTRY(auto items, items_arg(q, "item", nullptr));
    for (const auto& n : items) std::erase(c->items, n);
    return {};
  });
  r["menu.remove_at"] = answer([](Request& q) -> Answer {
    QTRY(auto c, container(q));
    QTRY(auto at, q.args.get<std::int64_t>("position"));
    if (at < 0 || static_cast<std::size_t>(at) >= c->items.size()) return nullptr;
    auto removed = c->items[static_cast<std::size_t>(at)];
    c->items.erase(c->items.begin() + at);
    q.app.menu_bars().refresh();
    return ref(*removed);
  });
  r["menu.items"] = answer([](Request& q) -> Answer {
    QTRY(auto c, container(q));
    host::Json out = host::Json::array();
    for (const auto& n : c->items) out.push_back(ref(*n));
    return out;
  });
  r["menu.get"] = answer([](Request& q) -> Answer {
    QTRY(auto id, q.args.get<std::string>("id"));
    QTRY(auto c, container(q));
    auto found = find_id(*c, id);
    return found ? ref(*found) : host::Json(nullptr);
  });
  r["menu.text"] = property(&Node::text);
  r["menu.set_text"] = set_property(&Node::text, "text");
  r["menu.is_enabled"] = property(&Node::enabled);
  r["menu.set_enabled"] = set_property(&Node::enabled, "enabled");
  r["menu.is_checked"] = property(&Node::checked);
  r["menu.set_checked"] = set_property(&Node::checked, "checked");
  r["menu.set_accelerator"] = changing([](Request& q) -> VoidResult {
    QTRY(auto accelerator, q.args.get_or<std::string>("accelerator", ""));
    QTRY(auto n, self(q));
    n->accelerator = std::move(accelerator);
    return {};
  });
  r["menu.set_icon"] = changing([](Request& q) -> VoidResult {
    QTRY(auto n, self(q));
    QTRY(n->icon, icon_arg(q, q.args));
    return {};
  });
  // Over the window ("window", else the caller's), at "at" {x, y} in its logical pixels, else
  // where the user last pressed in it, else at the pointer.
  r["menu.popup"] = answer([](Request& q) -> Answer {
    QTRY(auto c, container(q));
    QTRY(auto window, window_arg(q, "window"));
    auto [label, gw] = window;
    QTRY(Args at, q.args.object("at"));
    std::optional<GdkRectangle> asked;
    if (at.has("x") && at.has("y")) {
      QTRY(double x, at.get<double>("x"));
      QTRY(double y, at.get<double>("y"));
      asked = GdkRectangle{static_cast<int>(x), static_cast<int>(y), 1, 1};
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
    if (gdk == nullptr) return err("menu.popup: the window is not shown");
    // Made only once the call is known to pop it up: nothing else would ever destroy it.
    GtkWidget* menu = menu_of(q.app, label, *c);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(gw), nullptr);
    // Destroyed once the choice was delivered. The idle holds the menu: its window may take it
    // along first (the menu is attached to it), and a menu can be deactivated more than once.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       g_idle_add_full(
                           G_PRIORITY_DEFAULT_IDLE,
                           +[](gpointer m) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(m));
                             return G_SOURCE_REMOVE;
                           },
                           g_object_ref(shell), g_object_unref);
                     }),
                     nullptr);
    gtk_widget_show_all(menu);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    GdkRectangle place = asked.value_or(GdkRectangle{0, 0, 1, 1});
    guint32 time = GDK_CURRENT_TIME;
    auto press = q.services.input.held_press(gw);
    if (!asked && press) {
      int ox = 0, oy = 0;
      gdk_window_get_origin(gdk, &ox, &oy);
      place.x = static_cast<int>(press->x_root) - ox;
      place.y = static_cast<int>(press->y_root) - oy;
    } else if (!asked) {
      gdk_window_get_device_position(gdk, pointer, &place.x, &place.y, nullptr);
    }
    if (press) time = press->time;
    // GTK wants the press that opened the menu; the page's call arrives after it was handled.
    std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> trigger(gdk_event_new(GDK_BUTTON_PRESS), gdk_event_free);
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.time = time;
    trigger->button.button = press ? press->button : 3;
    gdk_event_set_device(trigger.get(), pointer);
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &place, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger.get());
    return nullptr;
  });
  // In place of the shell's own bar, until the shell sets its own again (on a language change).
  r["menu.set_as_app_menu"] = answer([](Request& q) -> Answer {
    QTRY(auto make, bar_of(q));
    q.app.menu_bars().set_app_menu(std::move(make));
    return nullptr;
  });
  // The bar of the window "window", else the caller's, as long as that window lives.
  r["menu.set_as_window_menu"] = answer([](Request& q) -> Answer {
    QTRY(auto make, bar_of(q));
    QTRY(auto window, window_arg(q, "window"));
    q.app.menu_bars().set_window_menu(window.second, window.first, std::move(make));
    return nullptr;
  });
  add_unavailable(r, {"menu.set_as_help_menu_for_nsapp", "menu.set_as_windows_menu_for_nsapp"});
}

}  // namespace host::gtk::platform
