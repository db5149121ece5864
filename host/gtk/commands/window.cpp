// window: the operations and read-only queries of the grant. Positions and sizes are in physical
// pixels (GTK's logical pixels times the window's scale factor).
#include <fmt/format.h>

#include <algorithm>

#include "gtk_app.hpp"
#include "platform.hpp"
#include "support/text.hpp"

namespace host::gtk::platform {
namespace {

// Every op and query below goes through this, so each fails with the same error when the request
// names no window.
Result<GtkWindow*, std::string> target(Request& q) {
  QTRY(auto w, q.window());
  return w->gtk_window();
}

// GTK 3 scale factors are whole numbers, so every conversion to physical pixels is an integer
// multiplication.
int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// Logical to physical: the point 100,50 at scale 2 becomes {"x": 200, "y": 100}.
host::Json point(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }
host::Json size(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }

// A null monitor gives JSON null, so the monitor queries answer null when there is no monitor
// instead of failing.
host::Json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  // Each monitor's geometry is scaled by that monitor's own factor, not by the factor of the
  // window that asked.
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {
      {"name", model != nullptr ? host::Json(model) : host::Json(nullptr)},
      {"position", point(geometry.x, geometry.y, scale)},
      {"size", size(geometry.width, geometry.height, scale)},
      {"scaleFactor", scale},
      {"workArea", {{"position", point(work.x, work.y, scale)}, {"size", size(work.width, work.height, scale)}}},
  };
}

GdkDisplay* display_of(GtkWindow* w) { return gtk_widget_get_display(GTK_WIDGET(w)); }

// A window that is not yet realized has no GdkWindow; the empty state then makes is_minimized,
// is_fullscreen and is_always_on_top answer false.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// The frame as the window manager draws it; the client area where there is no frame yet.
GdkRectangle frame_of(GtkWindow* w) {
  GdkRectangle r{};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
    gdk_window_get_frame_extents(gdk, &r);
  } else {
    gtk_window_get_position(w, &r.x, &r.y);
    gtk_window_get_size(w, &r.width, &r.height);
  }
  return r;
}

bool prefers_dark(GtkWindow* w) {
  GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(GTK_WIDGET(w)));
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  // Both properties are read in one call; the theme name is a newly allocated copy that this
  // function owns, kept in `owned` for the rest of the call.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  const GCharPtr owned(theme);
  // Case is ignored: "Adwaita-Dark" and "Adwaita:dark" both count as dark, and a null theme name
  // leaves only the dark preference to decide.
  const std::string name = quibel::support::ascii_lower(theme != nullptr ? theme : "");
  return dark || name.ends_with("-dark") || name.ends_with(":dark");
}

// An operation on the target window that answers null.
Handler op(void (*fn)(GtkWindow*)) {
  return answer([fn](Request& q) -> Answer {
    QTRY(GtkWindow * w, target(q));
    fn(w);
    return nullptr;
  });
}

// A query of the target window.
Handler query(host::Json (*fn)(GtkWindow*)) {
  return answer([fn](Request& q) -> Answer {
    QTRY(GtkWindow * w, target(q));
    return fn(w);
  });
}

}  // namespace

void add_window_commands(Registry& r) {
  r["window.show"] = op([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  r["window.hide"] = op([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  r["window.minimize"] = op([](GtkWindow* w) { gtk_window_iconify(w); });
  r["window.unminimize"] = op([](GtkWindow* w) { gtk_window_deiconify(w); });
  r["window.maximize"] = op([](GtkWindow* w) { gtk_window_maximize(w); });
  r["window.unmaximize"] = op([](GtkWindow* w) { gtk_window_unmaximize(w); });
  // gtk_window_present shows the window if it is hidden, raises it and asks for focus.
  r["window.set_focus"] = op([](GtkWindow* w) { gtk_window_present(w); });
  // As the frame's close button does: the window's close handler may keep it (the main window hides).
  r["window.close"] = op([](GtkWindow* w) { gtk_window_close(w); });
  // Does nothing on a window that cannot be resized, the same rule is_maximizable reports.
  r["window.internal_toggle_maximize"] = op([](GtkWindow* w) {
    if (!gtk_window_get_resizable(w)) return;
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
  });
  r["window.set_decorations"] = answer([](Request& q) -> Answer {
    // The argument is read before the window is looked up, so a missing value is reported even
    // when the window is missing too.
    QTRY(bool value, q.args.get<bool>("value"));
    QTRY(GtkWindow * w, target(q));
    gtk_window_set_decorated(w, value);
    return nullptr;
  });
  // A window without a title bar moves while the press that asked for it is held.
  r["window.start_dragging"] = answer([](Request& q) -> Answer {
    QTRY(GtkWindow * w, target(q));
    // When no press is held for this window the command fails and no drag starts.
    auto press = q.services.input.held_press(w);
    if (!press) return err(std::string("window.start_dragging needs a mouse button held down in the window"));
    // The held press's button, root coordinates and time start the window manager's move; the
    // coordinates are truncated to whole pixels.
    gtk_window_begin_move_drag(w, static_cast<gint>(press->button), static_cast<gint>(press->x_root),
                               static_cast<gint>(press->y_root), press->time);
    return nullptr;
  });

  r["window.title"] = query([](GtkWindow* w) -> host::Json {
    const char* t = gtk_window_get_title(w);
    // A window with no title set answers "" instead of null.
    return t != nullptr ? t : "";
  });
  r["window.is_visible"] = query([](GtkWindow* w) -> host::Json { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
  r["window.is_focused"] = query([](GtkWindow* w) -> host::Json { return gtk_window_is_active(w) != 0; });
  r["window.is_decorated"] = query([](GtkWindow* w) -> host::Json { return gtk_window_get_decorated(w) != 0; });
  r["window.is_resizable"] = query([](GtkWindow* w) -> host::Json { return gtk_window_get_resizable(w) != 0; });
  // GTK has no separate maximize switch, so this mirrors is_resizable.
  r["window.is_maximizable"] = query([](GtkWindow* w) -> host::Json { return gtk_window_get_resizable(w) != 0; });
  // Always true: GTK offers no setting that stops a window from being minimized.
  r["window.is_minimizable"] = query([](GtkWindow*) -> host::Json { return true; });
  r["window.is_closable"] = query([](GtkWindow* w) -> host::Json { return gtk_window_get_deletable(w) != 0; });
  r["window.is_enabled"] = query([](GtkWindow* w) -> host::Json { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != 0; });
  r["window.is_maximized"] = query([](GtkWindow* w) -> host::Json { return gtk_window_is_maximized(w) != 0; });
  r["window.is_minimized"] = query([](GtkWindow* w) -> host::Json { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  r["window.is_fullscreen"] = query([](GtkWindow* w) -> host::Json { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  r["window.is_always_on_top"] = query([](GtkWindow* w) -> host::Json { return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0; });
  r["window.scale_factor"] = query([](GtkWindow* w) -> host::Json { return scale_of(w); });
  r["window.theme"] = query([](GtkWindow* w) -> host::Json { return prefers_dark(w) ? "dark" : "light"; });
  r["window.inner_size"] = query([](GtkWindow* w) -> host::Json {
    int width = 0, height = 0;
    // The client area's size, without the frame, in logical pixels before scaling.
    gtk_window_get_size(w, &width, &height);
    return size(width, height, scale_of(w));
  });
  r["window.outer_size"] = query([](GtkWindow* w) -> host::Json {
    GdkRectangle f = frame_of(w);
    return size(f.width, f.height, scale_of(w));
  });
  r["window.inner_position"] = query([](GtkWindow* w) -> host::Json {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
      // The client area's origin in screen coordinates once the window is realized; before that,
      // GTK's own idea of the window's position.
      gdk_window_get_origin(gdk, &x, &y);
    } else {
      gtk_window_get_position(w, &x, &y);
    }
    return point(x, y, scale_of(w));
  });
  r["window.outer_position"] = query([](GtkWindow* w) -> host::Json {
    GdkRectangle f = frame_of(w);
    return point(f.x, f.y, scale_of(w));
  });
  r["window.current_monitor"] = query([](GtkWindow* w) -> host::Json {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // Null until the window is realized, since the monitor is found from its GdkWindow.
    return gdk != nullptr ? monitor_json(gdk_display_get_monitor_at_window(display_of(w), gdk)) : host::Json(nullptr);
  });
  r["window.primary_monitor"] = query([](GtkWindow* w) -> host::Json {
    GdkDisplay* d = display_of(w);
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // When the display names no primary monitor, the first monitor stands in; a display with none
    // answers null.
    if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return monitor_json(m);
  });
  r["window.available_monitors"] = query([](GtkWindow* w) -> host::Json {
    GdkDisplay* d = display_of(w);
    host::Json all = host::Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) all.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return all;
  });
  // The point is given in physical pixels and divided by the target window's scale: (3000, 500) at
  // scale 2 is looked up as (1500, 250).
  r["window.monitor_from_point"] = answer([](Request& q) -> Answer {
    QTRY(GtkWindow * w, target(q));
    QTRY(double px, q.args.get<double>("x"));
    QTRY(double py, q.args.get<double>("y"));
    int scale = scale_of(w);
    auto x = static_cast<int>(px / scale);
    auto y = static_cast<int>(py / scale);
    GdkDisplay* d = display_of(w);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      // Half-open bounds, so a point on the edge shared by two side-by-side monitors belongs to
      // the right-hand one only; the first match wins, and a point on no monitor answers null.
      if (x >= g.x && y >= g.y && x < g.x + g.width && y < g.y + g.height) return monitor_json(m);
    }
    return nullptr;
  });
  r["window.cursor_position"] = query([](GtkWindow* w) -> host::Json {
    // Without a seat or a pointer the position stays 0,0; otherwise the pointer's screen position
    // is scaled by the window's factor.
    GdkSeat* seat = gdk_display_get_default_seat(display_of(w));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return point(x, y, scale_of(w));
  });
  r["window.get_all_windows"] = answer([](Request& q) -> host::Json {
    auto labels = q.app.window_labels();
    // Sorted, so the order does not depend on how window_labels returns them.
    std::sort(labels.begin(), labels.end());
    return labels;
  });
  add_unavailable(r, {"window.activity_name", "window.scene_identifier"});
}

}  // namespace host::gtk::platform
