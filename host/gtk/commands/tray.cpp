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

Result<std::shared_ptr<Image>, std::string> image_arg(Request& q, const Args& args, const char* key) {
  QTRY(auto rid, args.optional<std::int64_t>(key));
  if (!rid) return std::shared_ptr<Image>();
  return q.services.resources.get<Image>(static_cast<std::uint32_t>(*rid));
}

Result<std::shared_ptr<Tray>, std::string> tray_arg(Request& q) {
  QTRY(auto rid, q.args.get<std::int64_t>("rid"));
  return q.services.resources.get<Tray>(static_cast<std::uint32_t>(rid));
}

std::uint32_t hold(Request& q, std::string id, std::shared_ptr<TrayIcon> icon) {
  return q.services.resources.add(std::make_shared<Tray>(Tray{std::move(id), std::move(icon)}));
}

// The tray menu of a page menu given under `key`; null gives an empty one.
Result<std::shared_ptr<TrayMenu>, std::string> tray_menu(Request& q, const host::Json& given, const char* key) {
  QTRY(auto entries, tray_entries(q, given, key));
  auto menu = q.app.trays().create_tray_menu(entries);
  if (!menu) return err(menu.error());
  return *menu;
}

// A change to the tray `rid`: null once `change` is done.
Handler changing(std::function<VoidResult(Request&, TrayIcon&)> change) {
  return answer([change = std::move(change)](Request& q) -> Answer {
    QTRY(auto tray, tray_arg(q));
    if (auto done = change(q, *tray->icon); !done) return err(done.error());
    return nullptr;
  });
}

}  // namespace

void add_tray_commands(Registry& r) {
  // {options: {id, icon: image rid, tooltip, menu: [rid, "Menu"]}} → [rid, id]. Without an icon
  // the application's own is shown.
  r["tray.new"] = answer([](Request& q) -> Answer {
    QTRY(Args o, q.args.object("options"));
    static std::atomic<int> made{0};
    // The rule of window labels: the id names the tray on the session bus.
    auto id = o.has("id") ? plain_name(o, "id", "Tray ids") : fmt::format("page-tray-{}", ++made);
    if (!id) return err(id.error());
    QTRY(auto image, image_arg(q, o, "icon"));
    TrayOptions options;
    options.id = *id;
    options.icon = image ? icon_of(*image) : q.app.definition().default_icon;
    if (options.icon.width <= 0) return err("tray.new: a tray icon needs an image");
    QTRY(options.tooltip, o.get_or<std::string>("tooltip", ""));
    QTRY(options.menu, tray_menu(q, o.any("menu"), "options.menu"));
    options.on_menu_event = [&app = q.app](const std::string& item) { app.emit("menu:item-click", {{"id", item}}); };
    auto tray = q.app.trays().create_tray(options);
    if (!tray) return err(tray.error());
    return host::Json::array({hold(q, *id, *tray), *id});
  });
  // The rid of the tray with that id, the shell's own included; null when there is none.
  r["tray.get_by_id"] = answer([](Request& q) -> Answer {
    QTRY(auto id, q.args.get<std::string>("id"));
    auto tray = q.app.trays().tray(id);
    return tray ? host::Json(hold(q, id, tray)) : host::Json(nullptr);
  });
  r["tray.set_icon"] = changing([](Request& q, TrayIcon& icon) -> VoidResult {
    QTRY(auto image, image_arg(q, q.args, "icon"));
    if (!image) return err("tray.set_icon: a tray icon needs an image");
    return icon.set_icon(icon_of(*image));
  });
  r["tray.set_tooltip"] = changing([](Request& q, TrayIcon& icon) -> VoidResult {
    QTRY(auto tooltip, q.args.get_or<std::string>("tooltip", ""));
    return icon.set_tooltip(tooltip);
  });
  // A hidden tray keeps its image, texts and menu.
  r["tray.set_visible"] = changing([](Request& q, TrayIcon& icon) -> VoidResult {
    QTRY(bool visible, q.args.get<bool>("visible"));
    return icon.set_visible(visible);
  });
  // Status-area hosts show the title as the icon's name, where the tooltip goes without one.
  r["tray.set_title"] = changing([](Request& q, TrayIcon& icon) -> VoidResult {
    QTRY(auto title, q.args.get_or<std::string>("title", ""));
    return icon.set_title(title);
  });
  // {rid, menu: [rid, "Menu"] or null for none}; the new menu's items reach the pages as the old ones did.
  r["tray.set_menu"] = changing([](Request& q, TrayIcon& icon) -> VoidResult {
    QTRY(auto menu, tray_menu(q, q.args.any("menu"), "menu"));
    return icon.set_menu(menu);
  });
  // Any tray, the shell's own included; rids of a removed tray answer with an error from then on.
  r["tray.remove_by_id"] = answer([](Request& q) -> Answer {
    QTRY(auto id, q.args.get<std::string>("id"));
    if (auto removed = q.app.trays().remove(id); !removed) return err(removed.error());
    return nullptr;
  });
  // The shell keeps tray images in a private folder of its own.
  r["tray.set_temp_dir_path"] = answer([](Request&) -> host::Json { return nullptr; });
  // The status-area service keeps each icon's menu and shows it on any click.
  add_unavailable(r, {"tray.set_icon_as_template", "tray.set_icon_with_as_template",
                      "tray.set_show_menu_on_left_click"});
}

}  // namespace host::gtk::platform
