// window-state: each window's size, place and states, saved to a file of the configuration folder
// when it closes, when the application ends and when a page asks, and put back when the window is
// created or a page asks. Restoring never hides a window, never places it off every screen and never
// makes it larger than the screens.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "gtk_app.hpp"
#include "host/log.hpp"
#include "platform.hpp"
#include "support/atomic_file.hpp"
#include "support/json_record.hpp"
#include "support/small_file.hpp"
#include "window_state.hpp"

namespace host::gtk {
namespace {

constexpr const char* kFileName = ".window-state.json";
constexpr const char* kTarget = "quibel_desktop::window_state";
// The file is one object of flat records, one per window label.
constexpr std::size_t kMaxDepth = 8;

enum Flag : unsigned { Size = 1, Position = 2, Maximized = 4, Visible = 8, Decorations = 16, Fullscreen = 32 };

// The flags the service was set up with; 0 when the application has none.
unsigned plugin_flags(const AppDefinition& definition) {
  static const std::pair<const char*, Flag> kNames[] = {{"size", Size},       {"position", Position},
                                                        {"maximized", Maximized}, {"visible", Visible},
                                                        {"decorations", Decorations}, {"fullscreen", Fullscreen}};
  unsigned flags = 0;
  for (const auto& p : definition.plugins) {
    if (p.name != "window-state") continue;
    for (const auto& name : p.settings.value("flags", host::Json::array())) {
      for (const auto& [text, flag] : kNames) {
        if (name == text) flags |= flag;
      }
    }
  }
  return flags;
}

std::filesystem::path state_file(GtkApp& app) { return app.paths().config / kFileName; }

// The saved states by window label; an absent file holds none.
quibel::Result<host::Json, std::string> read_states(const std::filesystem::path& file) {
  auto text = quibel::support::read_small_file(file, 1 << 20);
  if (!text) {
    if (text.error().kind == quibel::support::SmallFileError::Kind::system && text.error().errnum == ENOENT) {
      return host::Json::object();
    }
    return quibel::err(std::string("the saved window state could not be read"));
  }
  // Nested no deeper than the file ever is, and a little: copying and freeing a deeply nested value
  // recurses once per level, and a file of brackets would end every start.
  auto states = quibel::support::json_record::parse(*text, {.max_depth = kMaxDepth});
  if (!states || !states->root.is_object()) return quibel::err(std::string("the saved window state could not be read"));
  return std::move(states->root);
}

// One writer of the file at a time, each reading what the last one wrote.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

GdkWindowState gdk_state(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// What the window shows of its state now, as far as `flags` ask.
host::Json capture(GtkWindow* w, unsigned flags) {
  host::Json state = host::Json::object();
  bool maximized = gtk_window_is_maximized(w) != 0;
  bool fullscreen = (gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  bool visible = gtk_widget_get_visible(GTK_WIDGET(w)) != 0;
  if (flags & Maximized) state["maximized"] = maximized;
  if (flags & Fullscreen) state["fullscreen"] = fullscreen;
  if (flags & Visible) state["visible"] = visible;
  if (flags & Decorations) state["decorated"] = gtk_window_get_decorated(w) != 0;
  // A hidden, maximized or full-screen window keeps the size and place it had before: GTK tells a
  // hidden window's place as the screen's corner.
  if (visible && !maximized && !fullscreen) {
    int a = 0, b = 0;
    if (flags & Size) {
      gtk_window_get_size(w, &a, &b);
      state["width"] = a;
      state["height"] = b;
    }
    if (flags & Position) {
      gtk_window_get_position(w, &a, &b);
      state["x"] = a;
      state["y"] = b;
    }
  }
  return state;
}

// Every window's state merged into the file, under the lock.
quibel::Result<void, std::string> write_states(const std::filesystem::path& file,
                                               const std::vector<std::pair<std::string, host::Json>>& captured) {
  std::lock_guard lock(file_mutex());
  auto states = read_states(file);
  if (!states) QLOG_WARN(kTarget, "replacing the unreadable window state in {}", file.string());
  host::Json all = states ? std::move(*states) : host::Json::object();
  for (const auto& [label, state] : captured) {
    if (!all[label].is_object()) all[label] = host::Json::object();
    all[label].update(state);
  }
  auto made = quibel::support::create_dirs(file.parent_path(), 0700);
  if (made) made = quibel::support::write_file_atomic(file, all.dump(2), 0600);
  if (!made) return quibel::err(fmt::format("failed to save the window state: {}", made.error().message()));
  return {};
}

quibel::Result<void, std::string> save_windows(GtkApp& app, const std::vector<std::pair<std::string, GtkWindow*>>& windows,
                                               unsigned flags) {
  std::vector<std::pair<std::string, host::Json>> captured;
  for (const auto& [label, w] : windows) {
    if (w != nullptr) captured.emplace_back(label, capture(w, flags));
  }
  if (captured.empty()) return {};
  return write_states(state_file(app), captured);
}

// The rectangle every monitor lies in; empty when there is none.
GdkRectangle screens_of(GtkWindow* w) {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  GdkRectangle all{0, 0, 0, 0};
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
    if (all.width == 0) {
      all = g;
    } else {
      gdk_rectangle_union(&all, &g, &all);
    }
  }
  return all;
}

// Enough of the window on one monitor to take hold of it again. Wide integers: a saved place may
// be anywhere.
bool on_some_screen(GtkWindow* w, std::int64_t x, std::int64_t y, int width, int height) {
  constexpr std::int64_t kGrip = 48;
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
    const std::int64_t across = std::min<std::int64_t>(x + width, g.x + g.width) - std::max<std::int64_t>(x, g.x);
    const std::int64_t down = std::min<std::int64_t>(y + height, g.y + g.height) - std::max<std::int64_t>(y, g.y);
    if (across >= std::min<std::int64_t>(kGrip, width) && down >= std::min<std::int64_t>(kGrip, height)) return true;
  }
  return false;
}

std::optional<std::int64_t> number(const host::Json& state, const char* key) {
  auto it = state.find(key);
  if (it == state.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

bool flag(const host::Json& state, const char* key) {
  auto it = state.find(key);
  return it != state.end() && it->is_boolean() && it->get<bool>();
}

// `show`: a window saved as visible is shown (a page's restore); at creation the window's creator
// shows it once it is ready.
void apply(GtkWindow* w, const host::Json& s, unsigned flags, bool show) {
  const GdkRectangle screens = screens_of(w);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  if (flags & Size) {
    auto sw = number(s, "width"), sh = number(s, "height");
    // Never larger than the screens: GTK stalls for many seconds on a window of 32767 pixels.
    if (sw && sh && *sw > 0 && *sh > 0 && screens.width > 0) {
      width = static_cast<int>(std::min<std::int64_t>(*sw, screens.width));
      height = static_cast<int>(std::min<std::int64_t>(*sh, screens.height));
      gtk_window_resize(w, width, height);
    }
  }
  auto x = number(s, "x"), y = number(s, "y");
  if ((flags & Position) && x && y && on_some_screen(w, *x, *y, width, height)) {
    gtk_window_move(w, static_cast<int>(*x), static_cast<int>(*y));
  }
  if ((flags & Decorations) && s.contains("decorated")) gtk_window_set_decorated(w, flag(s, "decorated"));
  if ((flags & Maximized) && s.contains("maximized")) {
    if (flag(s, "maximized")) {
      gtk_window_maximize(w);
    } else {
      gtk_window_unmaximize(w);
    }
  }
  if ((flags & Fullscreen) && s.contains("fullscreen")) {
    if (flag(s, "fullscreen")) {
      gtk_window_fullscreen(w);
    } else {
      gtk_window_unfullscreen(w);
    }
  }
  // A window saved while hidden (the main window closed to the tray) is never hidden by this.
  if (show && (flags & Visible) && flag(s, "visible")) gtk_widget_show(GTK_WIDGET(w));
}

VoidResult restore(GtkApp& app, const std::string& label, GtkWindow* w, unsigned flags, bool show) {
  auto states = read_states(state_file(app));
  if (!states) return quibel::err(states.error());
  if (auto it = states->find(label); it != states->end() && it->is_object()) apply(w, *it, flags, show);
  return {};
}

}  // namespace

namespace window_state {

void restore_created(GtkApp& app, const std::string& label, GtkWindow* window) {
  const unsigned flags = plugin_flags(app.definition());
  if (flags == 0) return;
  if (auto restored = restore(app, label, window, flags, false); !restored) {
    QLOG_WARN(kTarget, "window {} opens as made, not as saved: {}", label, restored.error());
  }
}

void save(GtkApp& app, const std::vector<std::pair<std::string, GtkWindow*>>& windows) {
  const unsigned flags = plugin_flags(app.definition());
  if (flags == 0) return;
  if (auto saved = save_windows(app, windows, flags); !saved) QLOG_WARN(kTarget, "{}", saved.error());
}

}  // namespace window_state

namespace platform {
namespace {

Result<unsigned, std::string> flags_arg(Request& q) {
  QTRY(auto flags, q.args.get<std::int64_t>("flags"));
  if (flags < 0 || flags > 63) return err(q.args.error("flags", "expected flags 0 to 63"));
  return static_cast<unsigned>(flags) & plugin_flags(q.app.definition());
}

}  // namespace

void add_window_state_commands(Registry& r) {
  r["window-state.filename"] = answer([](Request&) -> host::Json { return kFileName; });

  // Every open window; the states of windows not open now stay as they were saved.
  r["window-state.save_window_state"] = answer([](Request& q) -> Answer {
    QTRY(unsigned flags, flags_arg(q));
    std::vector<std::pair<std::string, GtkWindow*>> windows;
    for (const auto& label : q.app.window_labels()) {
      auto w = std::static_pointer_cast<GtkWebWindow>(q.app.window(label));
      if (w) windows.emplace_back(label, w->gtk_window());
    }
    if (auto saved = save_windows(q.app, windows, flags); !saved) return err(saved.error());
    return nullptr;
  });

  r["window-state.restore_state"] = answer([](Request& q) -> Answer {
    QTRY(auto label, q.args.get<std::string>("label"));
    QTRY(unsigned flags, flags_arg(q));
    auto w = std::static_pointer_cast<GtkWebWindow>(q.app.window(label));
    if (!w || w->gtk_window() == nullptr) return err("window not found: " + label);
    if (auto restored = restore(q.app, label, w->gtk_window(), flags, true); !restored) return err(restored.error());
    return nullptr;
  });
}

}  // namespace platform
}  // namespace host::gtk
