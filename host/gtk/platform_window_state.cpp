// window-state: each window's size, place and states, saved to a file of the configuration folder and
// put back on request. Restoring never hides a window and never places it off every screen.
#include <fmt/format.h>

#include "gtk_app.hpp"
#include "host/log.hpp"
#include "platform.hpp"
#include "support/atomic_file.hpp"
#include "support/small_file.hpp"

namespace host::gtk::platform {
namespace {

constexpr const char* kFileName = ".window-state.json";
constexpr const char* kTarget = "quibel_desktop::window_state";

// Bit values; all six together make 63, the top of the range flags_arg accepts.
enum Flag : unsigned { Size = 1, Position = 2, Maximized = 4, Visible = 8, Decorations = 16, Fullscreen = 32 };

// The flags the plugin was set up with; the commands' own are held to them.
unsigned plugin_flags(const AppDefinition& definition) {
  static const std::pair<const char*, Flag> kNames[] = {{"size", Size},       {"position", Position},
                                                        {"maximized", Maximized}, {"visible", Visible},
                                                        {"decorations", Decorations}, {"fullscreen", Fullscreen}};
  unsigned flags = 0;
  // Every plugin entry named "window-state" adds its flags; with no "flags" setting the result is
  // 0 and each command then saves and restores nothing.
  for (const auto& p : definition.plugins) {
    if (p.name != "window-state") continue;
    // Names that match none of the six, including non-strings, are ignored.
    for (const auto& name : p.settings.value("flags", host::Json::array())) {
      for (const auto& [text, flag] : kNames) {
        if (name == text) flags |= flag;
      }
    }
  }
  return flags;
}

unsigned flags_arg(Request& q) {
  auto flags = q.args.get<std::int64_t>("flags");
  // The request's flags are cut down to the plugin's: asking for 3 (size and position) where the
  // plugin allows only size gives 1.
  if (flags < 0 || flags > 63) throw Failure(argument_error(q.command, "flags", "expected flags 0 to 63"));
  return static_cast<unsigned>(flags) & plugin_flags(q.app.definition());
}

std::filesystem::path state_file(Request& q) { return q.app.paths().config / kFileName; }

// The saved states by window label; an absent file holds none.
host::Json read_states(const std::filesystem::path& file) {
  // At most 1 MiB is read.
  auto text = quibel::support::read_small_file(file, 1 << 20);
  if (!text) {
    // Only a missing file counts as empty; any other read error fails.
    if (text.error().kind == quibel::support::SmallFileError::Kind::system && text.error().errnum == ENOENT) {
      return host::Json::object();
    }
    throw Failure("the saved window state could not be read");
  }
  // Parsed without throwing; text that is not JSON, or JSON that is not an object, is reported as
  // unreadable.
  auto states = host::Json::parse(*text, nullptr, false);
  if (!states.is_object()) throw Failure("the saved window state could not be read");
  return states;
}

GdkWindowState gdk_state(GtkWindow* w) {
  // A window not yet realized has no GdkWindow, so it reads as no state and never as full screen.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

host::Json capture(GtkWindow* w, unsigned flags, host::Json state) {
  // The saved entry is the starting point, so fields outside `flags` keep their saved values; a
  // non-object entry starts over.
  if (!state.is_object()) state = host::Json::object();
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

// Enough of the window on one monitor to take hold of it again.
bool on_some_screen(GtkWindow* w, GdkRectangle r) {
  // A rectangle counts as on a monitor when the overlap is at least 48 pixels each way, or the
  // whole window when smaller: a 30-pixel-wide window needs all 30.
  constexpr int kGrip = 48;
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle g, overlap;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
    if (gdk_rectangle_intersect(&r, &g, &overlap) && overlap.width >= std::min(kGrip, r.width) &&
        overlap.height >= std::min(kGrip, r.height)) {
      return true;
    }
  }
  return false;
}

int number(const host::Json& state, const char* key, int fallback) {
  auto it = state.find(key);
  // Missing keys, floats such as 800.0 and values outside int fall back: 3000000000 gives
  // `fallback`.
  if (it == state.end() || !it->is_number_integer()) return fallback;
  auto v = it->get<std::int64_t>();
  return v < INT32_MIN || v > INT32_MAX ? fallback : static_cast<int>(v);
}

bool flag(const host::Json& state, const char* key) {
  auto it = state.find(key);
  // Only a JSON true counts; a missing key or a non-boolean reads as false.
  return it != state.end() && it->is_boolean() && it->get<bool>();
}

void apply(GtkWindow* w, const host::Json& s, unsigned flags) {
  int width = 0, height = 0;
  // The current size is the default, so the on-screen check uses the real size when no size is
  // restored.
  gtk_window_get_size(w, &width, &height);
  if (flags & Size) {
    int sw = number(s, "width", 0), sh = number(s, "height", 0);
    // A zero, negative or missing saved size leaves the window's size alone.
    if (sw > 0 && sh > 0) {
      width = sw;
      height = sh;
      gtk_window_resize(w, width, height);
    }
  }
  if ((flags & Position) && s.contains("x") && s.contains("y")) {
    GdkRectangle r{number(s, "x", 0), number(s, "y", 0), width, height};
    // A place that lands off every monitor is skipped and the window stays where it is.
    if (on_some_screen(w, r)) gtk_window_move(w, r.x, r.y);
  }
  if ((flags & Decorations) && s.contains("decorated")) gtk_window_set_decorated(w, flag(s, "decorated"));
  // Maximized and full-screen are applied after size and place.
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
  // A window saved while hidden (the main window closed to the tray) still comes back.
  if ((flags & Visible) && flag(s, "visible")) gtk_widget_show(GTK_WIDGET(w));
}

}  // namespace

void add_window_state_commands(Registry& r) {
  // Only the bare file name, not its path in the configuration folder.
  r["window-state.filename"] = answer([](Request&) -> host::Json { return kFileName; });

  // Every open window; the states of windows not open now stay as they were saved.
  r["window-state.save_window_state"] = [](Request& q) {
    unsigned flags = flags_arg(q);
    auto file = state_file(q);
    host::Json states;
    // An unreadable file does not stop the save; it is replaced by the states taken now.
    try {
      states = read_states(file);
    } catch (const Failure&) {
      QLOG_WARN(kTarget, "replacing the unreadable window state in {}", file.string());
      states = host::Json::object();
    }
    for (const auto& label : q.app.window_labels()) {
      auto w = std::static_pointer_cast<GtkWebWindow>(q.app.window(label));
      // The window's saved entry is passed in so fields not covered by `flags` survive.
      if (w && w->gtk_window() != nullptr) states[label] = capture(w->gtk_window(), flags, states.value(label, host::Json()));
    }
    // The text is made here and written in a blocking task; the shared window_state_file mutex
    // keeps two saves from writing the file at once.
    q.blocking([file, text = states.dump(2), &services = q.services]() -> host::Json {
      std::lock_guard lock(services.window_state_file);
      // The folder is made 0700 and the file written 0600 through an atomic replace.
      auto made = quibel::support::create_dirs(file.parent_path(), 0700);
      if (made) made = quibel::support::write_file_atomic(file, text, 0600);
      if (!made) throw Failure(fmt::format("failed to save the window state: {}", made.error().message()));
      return nullptr;
    });
  };

  r["window-state.restore_state"] = answer([](Request& q) -> host::Json {
    auto label = q.args.get<std::string>("label");
    unsigned flags = flags_arg(q);
    auto w = std::static_pointer_cast<GtkWebWindow>(q.app.window(label));
    if (!w || w->gtk_window() == nullptr) throw Failure("window not found: " + label);
    // Unlike saving, a read failure here fails the command.
    auto states = read_states(state_file(q));
    // A label with no saved entry, or one that is not an object, is left as it is without error.
    if (auto it = states.find(label); it != states.end() && it->is_object()) apply(w->gtk_window(), *it, flags);
    return nullptr;
  });
}

}  // namespace host::gtk::platform
