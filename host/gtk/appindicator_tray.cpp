// Tray icons over Ayatana AppIndicator (StatusNotifierItem with a D-Bus menu). The indicator takes
// its image as an icon name inside a folder, so every distinct image is written once, as a PNG file
// in a private folder, under a name of its own: status-area hosts cache icons by name.
#include <fcntl.h>
#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "desktop.hpp"
#include "gtk_app.hpp"
#include "host/core/glib_closure.hpp"
#include "host/log.hpp"
#include "main_thread.hpp"
#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::tray";
constexpr const char* kForeignMenu = "a tray's menu must come from create_tray_menu";

bool valid(const Icon& icon) {
  return icon.width > 0 && icon.height > 0 &&
         icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
}

quibel::Result<std::string, std::string> encode_png(const Icon& icon) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(icon.width);
  image.height = static_cast<png_uint_32>(icon.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, icon.rgba.data(), 0, nullptr)) {
    return quibel::err(std::string("could not encode the tray image: ") + image.message);
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, icon.rgba.data(), 0, nullptr)) {
    return quibel::err(std::string("could not encode the tray image: ") + image.message);
  }
  bytes.resize(size);
  return bytes;
}

class IndicatorItem final : public TrayMenuItem {
 public:
  IndicatorItem(GtkApp& app, GtkMenuItem* item) : app_(app), item_(GObjectPtr<GtkMenuItem>::ref(item)) {}
  VoidResult set_text(const std::string& text) override {
    return call_on_main(app_, [this, text]() -> VoidResult {
      gtk_menu_item_set_label(item_.get(), text.c_str());
      return {};
    });
  }

 private:
  GtkApp& app_;
  GObjectPtr<GtkMenuItem> item_;
};

// Main thread: built, changed and destroyed there.
class IndicatorMenu final : public TrayMenu {
 public:
  // The menu is held from the start, not floating.
  explicit IndicatorMenu(GtkApp& app) : app_(app), menu_(GTK_MENU(g_object_ref_sink(gtk_menu_new()))) {}
  ~IndicatorMenu() override { gtk_widget_destroy(GTK_WIDGET(menu_.get())); }
  IndicatorMenu(const IndicatorMenu&) = delete;
  IndicatorMenu& operator=(const IndicatorMenu&) = delete;

  void add(const TrayMenuEntry& entry) {
    GtkWidget* widget = entry.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
    if (entry.separator()) return;
    connect<void(GtkMenuItem*)>(
        widget, "activate", kTarget, "tray menu handler", [this, id = entry.id](GtkMenuItem* item) {
          // The exported menu activates an item on a bus client's "clicked" event whether the item
          // is enabled or not: a disabled item does nothing.
          if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
          // Copies: the handler may take this menu off its tray, which ends both.
          auto handler = handler_;
          const std::string chosen = id;
          if (handler) handler(chosen);
        });
    items_.emplace(entry.id, std::make_shared<IndicatorItem>(app_, GTK_MENU_ITEM(widget)));
  }
  void finish() { gtk_widget_show_all(GTK_WIDGET(menu_.get())); }

  std::shared_ptr<TrayMenuItem> item(const std::string& id) override {
    auto it = items_.find(id);  // the map is complete before the menu is handed out
    return it == items_.end() ? nullptr : it->second;
  }
  GtkMenu* menu() const { return menu_.get(); }
  void on_menu_event(std::function<void(const std::string&)> handler) { handler_ = std::move(handler); }

 private:
  GtkApp& app_;
  GObjectPtr<GtkMenu> menu_;
  std::map<std::string, std::shared_ptr<IndicatorItem>> items_;
  std::function<void(const std::string&)> handler_;
};

// The image files of every tray, in the shell's private tray folder. Each distinct image gets a
// name not used before in this process (status-area hosts cache icons by name): the tray's id with
// "/" written as "." (ids have no dots), and a count. The folder is opened beneath the runtime
// folder, and every file beneath the folder's descriptor, following no link. A tray keeps only its
// latest few images, so that an animated icon neither fills the folder nor holds every frame in
// memory. Main thread.
class IconFiles {
 public:
  explicit IconFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // The name of the file holding this image of the tray `id`, written on its first use.
  quibel::Result<std::string, std::string> name_of(const std::string& id, const Icon& icon) {
    if (!valid(icon)) return quibel::err(std::string("invalid icon"));
    auto& images = trays_[id];
    auto same = std::ranges::find_if(images, [&icon](const Written& w) {
      return w.width == icon.width && w.height == icon.height && std::ranges::equal(w.rgba, icon.rgba);
    });
    if (same != images.end()) {
      std::rotate(images.begin(), same, same + 1);  // the latest first
      return images.front().name;
    }
    if (auto opened = open_folder(); !opened) return quibel::err(std::move(opened).error());
    auto png = encode_png(icon);
    if (!png) return quibel::err(std::move(png).error());
    std::string name = id;
    std::ranges::replace(name, '/', '.');
    name += "-" + std::to_string(++count_);
    if (auto saved = write(name + ".png", *png); !saved) return quibel::err(std::move(saved).error());
    images.insert(images.begin(), Written{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}, name});
    // The one shown now stays: it is the first.
    while (images.size() > kKeptPerTray) {
      unlink(images.back().name);
      images.pop_back();
    }
    return name;
  }

  // The tray `id` went: its files go too.
  void forget(const std::string& id) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return;
    for (const auto& w : it->second) unlink(w.name);
    trays_.erase(it);
  }

 private:
  static constexpr std::size_t kKeptPerTray = 4;

  struct Written {
    int width;
    int height;
    std::vector<std::uint8_t> rgba;
    std::string name;
  };

  quibel::Result<void, std::string> open_folder() {
    if (folder_) return {};
    // The runtime folder is the user's own; what the shell makes inside it is opened as made.
    const std::filesystem::path runtime = dir_.parent_path().parent_path();
    quibel::support::UniqueFd fd(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return quibel::err(fmt::format("could not open {}: {}", runtime.string(), std::strerror(errno)));
    for (const auto& part : {dir_.parent_path().filename(), dir_.filename()}) {
      if (::mkdirat(fd.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return quibel::err(fmt::format("could not create {}: {}", dir_.string(), std::strerror(errno)));
      }
      quibel::support::UniqueFd next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return quibel::err(fmt::format("could not open {}: {}", dir_.string(), std::strerror(errno)));
      fd = std::move(next);
    }
    folder_ = std::move(fd);
    return {};
  }

  // A new file: whatever an earlier run left under the name is replaced, never followed.
  quibel::Result<void, std::string> write(const std::string& file, const std::string& bytes) {
    (void)::unlinkat(folder_.get(), file.c_str(), 0);
    quibel::support::UniqueFd fd(
        ::openat(folder_.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !quibel::support::write_all(fd.get(), bytes)) {
      const std::string why = std::strerror(errno);
      if (fd) (void)::unlinkat(folder_.get(), file.c_str(), 0);
      return quibel::err(fmt::format("could not write {}: {}", (dir_ / file).string(), why));
    }
    return {};
  }

  void unlink(const std::string& name) const {
    if (folder_) (void)::unlinkat(folder_.get(), (name + ".png").c_str(), 0);
  }

  const std::filesystem::path dir_;
  quibel::support::UniqueFd folder_;
  unsigned count_ = 0;
  std::map<std::string, std::vector<Written>> trays_;
};

// Main thread: built, changed and released there. Only a released tray may be destroyed elsewhere.
class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(GtkApp& app, std::string id, std::shared_ptr<IconFiles> icons, std::shared_ptr<IndicatorMenu> menu)
      : app_(app), id_(std::move(id)), icons_(std::move(icons)), menu_(std::move(menu)) {}
  ~IndicatorTray() override { release(); }
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  VoidResult build(const TrayOptions& options) {
    auto name = icons_->name_of(id_, options.icon);
    if (!name) return quibel::err(std::move(name).error());
    tooltip_ = options.tooltip;
    current_icon_ = *name;
    on_menu_event_ = options.on_menu_event;
    menu_->on_menu_event(on_menu_event_);
    // Without a status notifier host the indicator falls back to a GtkStatusIcon and looks for the
    // folder in the default icon theme's search path with a loop that reads past the end of that
    // list when the folder is missing from it; with the folder already there the loop stops at it.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons_->dir().c_str());
    make_indicator();
    return {};
  }

  // Takes the icon off the status area and lets go of the indicator and the menu. Main thread.
  void release() {
    if (!indicator_) return;
    drop_indicator();
    menu_->on_menu_event({});
    menu_.reset();
    icons_->forget(id_);
  }

  VoidResult set_tooltip(const std::string& text) override {
    return on_main([this, text] {
      tooltip_ = text;
      show_texts();
    });
  }

  VoidResult set_icon(const Icon& icon) override {
    if (!valid(icon)) return quibel::err(std::string("invalid icon"));
    return call_on_main(app_, [this, &icon]() -> VoidResult {
      if (!indicator_) return removed();
      auto name = icons_->name_of(id_, icon);
      if (!name) return quibel::err(std::move(name).error());
      current_icon_ = *name;
      show_texts();
      return {};
    });
  }

  VoidResult set_visible(bool visible) override {
    return on_main([this, visible] {
      visible_ = visible;
      show_status();
    });
  }

  VoidResult set_title(const std::string& text) override {
    return on_main([this, text] {
      title_ = text;
      show_texts();
    });
  }

  VoidResult set_menu(std::shared_ptr<TrayMenu> menu) override {
    auto given = std::dynamic_pointer_cast<IndicatorMenu>(menu);
    if (!given) return quibel::err(std::string(kForeignMenu));
    return on_main([this, given = std::move(given)] {
      if (given == menu_) return;
      menu_->on_menu_event({});
      given->on_menu_event(on_menu_event_);
      app_indicator_set_menu(indicator_.get(), given->menu());
      menu_ = given;
    });
  }

 private:
  // Runs `change` on the main thread while the tray is still there.
  template <class F>
  VoidResult on_main(F change) {
    return call_on_main(app_, [this, change = std::move(change)]() -> VoidResult {
      if (!indicator_) return removed();
      change();
      return {};
    });
  }

  VoidResult removed() const { return quibel::err("the tray " + id_ + " was removed"); }

  // The indicator finds the status notifier watcher and fetches its own bus connection in two
  // asynchronous steps that race: when the watcher is found first (a start that keeps GLib's
  // worker threads busy), it never registers, never falls back and never says so. Every other
  // outcome is told through "connection-changed", so an indicator that has said nothing a while
  // after it was made is made again, from what the tray shows.
  static constexpr guint kSilenceMs = 3000;
  static constexpr int kRemakes = 3;

  void make_indicator() {
    heard_ = false;
    indicator_ = GObjectPtr<AppIndicator>(app_indicator_new_with_path(
        id_.c_str(), current_icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons_->dir().c_str()));
    show_texts();
    app_indicator_set_menu(indicator_.get(), menu_->menu());
    g_signal_connect(indicator_.get(), "connection-changed", G_CALLBACK(on_connection_changed), this);
    show_status();
    silence_.reset(g_timeout_source_new(kSilenceMs));
    auto expired = host::callback<gboolean()>(kTarget, "tray silence", [this] {
      if (!heard_ && indicator_ && remakes_ < kRemakes) {
        ++remakes_;
        QLOG_INFO(kTarget, "tray icon {} got no answer from the session bus: making it again", id_);
        // The silent indicator holds a reference to itself that nothing lets go, and with it the
        // bus paths of the item and its menu: disposing of it frees them for the new one.
        const auto silent = indicator_;
        drop_indicator();
        g_object_run_dispose(G_OBJECT(silent.get()));
        make_indicator();
      }
      return G_SOURCE_REMOVE;
    });
    g_source_set_callback(silence_.get(), expired.call, expired.data, expired.destroy);
    g_source_attach(silence_.get(), nullptr);
  }

  void drop_indicator() {
    silence_.reset();
    g_signal_handlers_disconnect_by_data(indicator_.get(), this);
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator_.reset();
  }

  void show_status() {
    app_indicator_set_status(indicator_.get(), visible_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

  // Status-area hosts show no tooltip of an indicator; its title and the icon's description are
  // what they offer instead (some show the title on hover, screen readers read the description).
  // A title of its own takes the tooltip's place there.
  void show_texts() {
    app_indicator_set_title(indicator_.get(), (title_.empty() ? tooltip_ : title_).c_str());
    app_indicator_set_icon_full(indicator_.get(), current_icon_.c_str(), tooltip_.c_str());
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    tray->heard_ = true;
    if (connected) {
      QLOG_INFO(kTarget, "tray icon {} shown by the status notifier host", tray->id_);
    } else {
      QLOG_INFO(kTarget, "no status notifier host on the session bus: tray icon {} is not shown there", tray->id_);
    }
  }

  GtkApp& app_;
  const std::string id_;
  const std::shared_ptr<IconFiles> icons_;
  std::shared_ptr<IndicatorMenu> menu_;
  std::function<void(const std::string&)> on_menu_event_;
  GObjectPtr<AppIndicator> indicator_;
  std::string tooltip_;
  std::string title_;
  std::string current_icon_;
  bool visible_ = true;
  bool heard_ = false;
  int remakes_ = 0;
  GSourcePtr silence_;
};

class IndicatorTrayHost final : public TrayHost {
 public:
  explicit IndicatorTrayHost(GtkApp& app)
      : app_(app),
        icons_(std::make_shared<IconFiles>(std::filesystem::path(g_get_user_runtime_dir()) /
                                           app.definition().identifier / "tray")) {}
  ~IndicatorTrayHost() override {
    // Trays before menus: an indicator holds its menu. Released here, on the main thread, also
    // those a page still holds.
    for (auto& [id, tray] : trays_) tray->release();
    trays_.clear();
    menus_.clear();
  }
  IndicatorTrayHost(const IndicatorTrayHost&) = delete;
  IndicatorTrayHost& operator=(const IndicatorTrayHost&) = delete;

  quibel::Result<std::shared_ptr<TrayMenu>, std::string> create_tray_menu(
      const std::vector<TrayMenuEntry>& entries) override {
    using R = quibel::Result<std::shared_ptr<TrayMenu>, std::string>;
    return call_on_main(app_, [this, &entries]() -> R {
      auto menu = std::make_shared<IndicatorMenu>(app_);
      for (const auto& e : entries) menu->add(e);
      menu->finish();
      std::vector<std::shared_ptr<IndicatorMenu>> unused;
      {
        std::lock_guard lock(mutex_);
        // A menu only this host holds is on no tray and in no one's hands: it goes here, where
        // menus are destroyed.
        auto kept = std::ranges::partition(menus_, [](const auto& m) { return m.use_count() > 1; });
        unused.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
        menus_.erase(kept.begin(), kept.end());
        menus_.push_back(menu);
      }
      return std::shared_ptr<TrayMenu>(menu);
    });
  }

  quibel::Result<std::shared_ptr<TrayIcon>, std::string> create_tray(const TrayOptions& options) override {
    using R = quibel::Result<std::shared_ptr<TrayIcon>, std::string>;
    return call_on_main(app_, [this, &options]() -> R {
      auto menu = std::dynamic_pointer_cast<IndicatorMenu>(options.menu);
      if (!menu) return quibel::err(std::string(kForeignMenu));
      {
        std::lock_guard lock(mutex_);
        if (trays_.count(options.id) != 0) return quibel::err("a tray with the id " + options.id + " exists");
      }
      auto tray = std::make_shared<IndicatorTray>(app_, options.id, icons_, menu);
      if (auto built = tray->build(options); !built) return quibel::err(std::move(built).error());
      std::lock_guard lock(mutex_);
      trays_.emplace(options.id, tray);
      return std::shared_ptr<TrayIcon>(tray);
    });
  }

  std::shared_ptr<TrayIcon> tray(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
  }

  VoidResult remove(const std::string& id) override {
    return call_on_main(app_, [this, &id]() -> VoidResult {
      std::shared_ptr<IndicatorTray> tray;
      {
        std::lock_guard lock(mutex_);
        auto it = trays_.find(id);
        if (it == trays_.end()) return quibel::err("no tray has the id " + id);
        tray = std::move(it->second);
        trays_.erase(it);
      }
      tray->release();
      return {};
    });
  }

 private:
  GtkApp& app_;
  const std::shared_ptr<IconFiles> icons_;  // main thread
  std::mutex mutex_;
  std::vector<std::shared_ptr<IndicatorMenu>> menus_;
  std::map<std::string, std::shared_ptr<IndicatorTray>> trays_;
};

}  // namespace

std::unique_ptr<TrayHost> make_tray_host(GtkApp& app) { return std::make_unique<IndicatorTrayHost>(app); }

}  // namespace host::gtk
