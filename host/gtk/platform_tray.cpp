// tray: tray icons pages add beside the shell's own, over the same status-area service. A chosen item
// of a page tray's menu reaches every page as the event "menu:item-click" with {"id"}.
#include <fmt/format.h>

#include "gtk_app.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

struct Tray {
  std::string id;
  std::shared_ptr<TrayIcon> icon;
};

Icon icon_of(const Image& image) { return Icon{image.width, image.height, image.rgba}; }

std::shared_ptr<Image> image_arg(Request& q, const Args& args, const char* key) {
  auto rid = args.optional<std::int64_t>(key);
  return rid ? q.services.resources.get<Image>(static_cast<std::uint32_t>(*rid)) : nullptr;
}

std::shared_ptr<Tray> tray_arg(Request& q) {
  return q.services.resources.get<Tray>(static_cast<std::uint32_t>(q.args.get<std::int64_t>("rid")));
}

std::uint32_t hold(Request& q, std::string id, std::shared_ptr<TrayIcon> icon) {
  return q.services.resources.add(std::make_shared<Tray>(Tray{std::move(id), std::move(icon)}));
}

// The tray menu of a page menu given under `key`; null gives an empty one.
std::shared_ptr<TrayMenu> tray_menu(Request& q, const host::Json& given, const char* key) {
  auto menu = q.app.trays().create_tray_menu(tray_entries(q, given, key));
  if (!menu) throw Failure(menu.error());
  return *menu;
}

void check(const VoidResult& done) {
  if (!done) throw Failure(done.error());
}

}  // namespace

void add_tray_commands(Registry& r) {
  // {options: {id, icon: image rid, tooltip, menu: [rid, "Menu"]}} → [rid, id]. Without an icon
  // the application's own is shown.
  r["tray.new"] = answer([](Request& q) -> host::Json {
    Args o = q.args.object("options");
    static std::atomic<int> made{0};
    // The rule of window labels: the id names the tray on the session bus.
    auto id = o.has("id") ? plain_name(o, "id", "Tray ids") : fmt::format("page-tray-{}", ++made);
    auto image = image_arg(q, o, "icon");
    TrayOptions options;
    options.id = id;
    options.icon = image ? icon_of(*image) : q.app.definition().default_icon;
    if (options.icon.width <= 0) throw Failure("tray.new: a tray icon needs an image");
    options.tooltip = o.get_or<std::string>("tooltip", "");
    options.menu = tray_menu(q, o.get_or<host::Json>("menu", nullptr), "options.menu");
    options.on_menu_event = [&app = q.app](const std::string& item) { app.emit("menu:item-click", {{"id", item}}); };
    auto tray = q.app.trays().create_tray(options);
    if (!tray) throw Failure(tray.error());
    return host::Json::array({hold(q, id, *tray), id});
  });
  // The rid of the tray with that id, the shell's own included; null when there is none.
  r["tray.get_by_id"] = answer([](Request& q) -> host::Json {
    auto id = q.args.get<std::string>("id");
    auto tray = q.app.trays().tray(id);
    return tray ? host::Json(hold(q, id, tray)) : host::Json(nullptr);
  });
  r["tray.set_icon"] = answer([](Request& q) -> host::Json {
    auto tray = tray_arg(q);
    auto image = image_arg(q, q.args, "icon");
    if (!image) throw Failure("tray.set_icon: a tray icon needs an image");
    check(tray->icon->set_icon(icon_of(*image)));
    return nullptr;
  });
  r["tray.set_tooltip"] = answer([](Request& q) -> host::Json {
    check(tray_arg(q)->icon->set_tooltip(q.args.get_or<std::string>("tooltip", "")));
    return nullptr;
  });
  // A hidden tray keeps its image, texts and menu.
  r["tray.set_visible"] = answer([](Request& q) -> host::Json {
    check(tray_arg(q)->icon->set_visible(q.args.get<bool>("visible")));
    return nullptr;
  });
  // Status-area hosts show the title as the icon's name, where the tooltip goes without one.
  r["tray.set_title"] = answer([](Request& q) -> host::Json {
    check(tray_arg(q)->icon->set_title(q.args.get_or<std::string>("title", "")));
    return nullptr;
  });
  // {rid, menu: [rid, "Menu"] or null for none}; the new menu's items reach the pages as the old ones did.
  r["tray.set_menu"] = answer([](Request& q) -> host::Json {
    auto tray = tray_arg(q);
    check(tray->icon->set_menu(tray_menu(q, q.args.get_or<host::Json>("menu", nullptr), "menu")));
    return nullptr;
  });
  // Any tray, the shell's own included; rids of a removed tray answer with an error from then on.
  r["tray.remove_by_id"] = answer([](Request& q) -> host::Json {
    check(q.app.trays().remove(q.args.get<std::string>("id")));
    return nullptr;
  });
  // The shell keeps tray images in a private folder of its own.
  r["tray.set_temp_dir_path"] = answer([](Request&) -> host::Json { return nullptr; });
  // The status-area service keeps each icon's menu and shows it on any click.
  add_unavailable(r, {"tray.set_icon_as_template", "tray.set_icon_with_as_template",
                      "tray.set_show_menu_on_left_click"});
}

}  // namespace host::gtk::platform
