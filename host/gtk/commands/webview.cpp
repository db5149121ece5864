// webview: windows the web client opens, and the webview inside each window.
#include <webkit2/webkit2.h>

#include "gtk_app.hpp"
#include "host/core/origin.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

// A path of the bundle ("settings.html") or an app, http or https URL; nothing else is opened.
Result<std::string, std::string> window_url(const Args& options) {
  QTRY(auto url, options.get_or<std::string>("url", "index.html"));
  if (g_uri_peek_scheme(url.c_str()) == nullptr) {
    std::string_view path = url;
    while (path.starts_with('/')) path.remove_prefix(1);
    return "app://localhost/" + std::string(path);
  }
  if (is_app_origin(url) || url.starts_with("https://") || url.starts_with("http://")) return url;
  return err("a webview window opens only pages of the bundle or http and https pages: " + url);
}

// The window's webview, wherever it sits in the window (below a page's menu bar, say).
Result<WebKitWebView*, std::string> webview_of(const GtkWebWindow& w) {
  // Checked here so that the GTK and WebKit calls of the commands never receive a null view.
  if (w.webview() == nullptr) return err("the window has no webview");
  return w.webview();
}

// Fails either when the request names no usable window (the error q.window() gives) or when that
// window has no webview.
Result<WebKitWebView*, std::string> target_webview(Request& q) {
  QTRY(auto window, q.window());
  return webview_of(*window);
}

// A window option in pixels.
Result<int, std::string> pixels(const Args& options, const char* key, double fallback) {
  // Read as a double so JSON numbers such as 800.7 are accepted; the cast truncates toward zero,
  // so 800.7 becomes 800 and 0.9 becomes 0.
  QTRY(double value, options.get_or<double>(key, fallback));
  return static_cast<int>(value);
}

}  // namespace

void add_webview_commands(Registry& r) {
  // Every option is read and checked before create_window is called, so an option of the wrong
  // type leaves no window behind; the page refers to the new window by the label it gave.
  r["webview.create_webview_window"] = answer([](Request& q) -> Answer {
    QTRY(Args o, q.args.object("options"));
    WindowOptions w;
    QTRY(w.label, plain_name(o, "label", "Window labels"));
    QTRY(w.url, window_url(o));
    QTRY(w.title, o.get_or<std::string>("title", ""));
    QTRY(w.width, pixels(o, "width", 800));
    QTRY(w.height, pixels(o, "height", 600));
    QTRY(w.min_width, pixels(o, "minWidth", 0));
    QTRY(w.min_height, pixels(o, "minHeight", 0));
    QTRY(w.resizable, o.get_or<bool>("resizable", true));
    QTRY(w.decorations, o.get_or<bool>("decorations", true));
    QTRY(w.center, o.get_or<bool>("center", false));
    QTRY(w.visible, o.get_or<bool>("visible", true));
    QTRY(w.focus, o.get_or<bool>("focus", true));
    // Tested after all reads, so a type error in a later option is reported before a bad size; a
    // width of 0.9 truncates to 0 and is refused here.
    if (w.width <= 0 || w.height <= 0) return err("a webview window needs a positive width and height");
    if (auto made = q.app.create_window(w); !made) return err(made.error());
    return nullptr;
  });
  // Each window is listed with its own label as both labels, as each window holds at most one
  // webview; sorting gives a stable order whatever order window_labels uses.
  r["webview.get_all_webviews"] = answer([](Request& q) -> host::Json {
    auto labels = q.app.window_labels();
    std::sort(labels.begin(), labels.end());
    host::Json all = host::Json::array();
    for (const auto& l : labels) all.push_back({{"label", l}, {"windowLabel", l}});
    return all;
  });
  // The view's origin is translated into window coordinates and scaled to physical pixels: a
  // 30-pixel menu bar above the view at scale 2 gives {"x": 0, "y": 60}.
  r["webview.webview_position"] = answer([](Request& q) -> Answer {
    QTRY(auto window, q.window());
    QTRY(WebKitWebView * view, webview_of(*window));
    GtkWindow* w = window->gtk_window();
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(w), 0, 0, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return host::Json{{"x", x * scale}, {"y", y * scale}};
  });
  // The allocation is in logical pixels; an 800 by 600 allocation at scale 2 answers 1600 by 1200.
  r["webview.webview_size"] = answer([](Request& q) -> Answer {
    QTRY(WebKitWebView * webview, target_webview(q));
    GtkWidget* view = GTK_WIDGET(webview);
    int scale = gtk_widget_get_scale_factor(view);
    return host::Json{{"width", gtk_widget_get_allocated_width(view) * scale},
                      {"height", gtk_widget_get_allocated_height(view) * scale}};
  });
  // Only where the webview was made with the developer extras, which release builds never are.
  r["webview.internal_toggle_devtools"] = answer([](Request& q) -> Answer {
    QTRY(WebKitWebView * view, target_webview(q));
    // Tested first, so that a view without the developer extras answers with an error and no
    // inspector is ever opened.
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) {
      return err("the developer tools are turned off in this build");
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // An existing inspector view is taken as the sign that the inspector is open, so it is closed;
    // otherwise it is shown.
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return nullptr;
  });
}

}  // namespace host::gtk::platform
