// webview: windows the web client opens, and the webview inside each window.
#include <webkit2/webkit2.h>

#include "gtk_app.hpp"
#include "host/origin.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

// A path of the bundle ("settings.html") or an app, http or https URL; nothing else is opened.
std::string window_url(const Args& options) {
  // With no "url" the bundle's index page opens; a value without a scheme is taken as a path in
  // the bundle.
  auto url = options.get_or<std::string>("url", "index.html");
  if (g_uri_peek_scheme(url.c_str()) == nullptr) {
    std::string_view path = url;
    while (path.starts_with('/')) path.remove_prefix(1);
    return "app://localhost/" + std::string(path);
  }
  // App-origin, https and http URLs pass unchanged; any other scheme, such as file:, is refused.
  if (is_app_origin(url) || url.starts_with("https://") || url.starts_with("http://")) return url;
  throw Failure("a webview window opens only pages of the bundle or http and https pages: " + url);
}

// The window's webview, wherever it sits in the window (below a page's menu bar, say).
WebKitWebView* webview_of(const GtkWebWindow& w) {
  if (w.webview() == nullptr) throw Failure("the window has no webview");
  return w.webview();
}

}  // namespace

void add_webview_commands(Registry& r) {
  r["webview.create_webview_window"] = answer([](Request& q) -> host::Json {
    Args o = q.args.object("options");
    WindowOptions w;
    w.label = plain_name(o, "label", "Window labels");
    w.url = window_url(o);
    w.title = o.get_or<std::string>("title", "");
    // Sizes arrive as JSON numbers and are truncated to int, so 800.7 gives 800.
    w.width = static_cast<int>(o.get_or<double>("width", 800));
    w.height = static_cast<int>(o.get_or<double>("height", 600));
    w.min_width = static_cast<int>(o.get_or<double>("minWidth", 0));
    w.min_height = static_cast<int>(o.get_or<double>("minHeight", 0));
    w.resizable = o.get_or<bool>("resizable", true);
    w.decorations = o.get_or<bool>("decorations", true);
    w.center = o.get_or<bool>("center", false);
    w.visible = o.get_or<bool>("visible", true);
    w.focus = o.get_or<bool>("focus", true);
    // Checked after truncation, so a width of 0.5 becomes 0 and is refused; the minimum sizes are
    // not checked.
    if (w.width <= 0 || w.height <= 0) throw Failure("a webview window needs a positive width and height");
    auto made = q.app.create_window(w);
    if (!made) throw Failure(made.error());
    return nullptr;
  });
  r["webview.get_all_webviews"] = answer([](Request& q) -> host::Json {
    auto labels = q.app.window_labels();
    // Sorted so the list's order does not depend on the order window_labels returns.
    std::sort(labels.begin(), labels.end());
    host::Json all = host::Json::array();
    // Each window holds one webview, so its label serves as both the webview's and the window's
    // label.
    for (const auto& l : labels) all.push_back({{"label", l}, {"windowLabel", l}});
    return all;
  });
  r["webview.webview_position"] = answer([](Request& q) -> host::Json {
    auto window = q.window();
    GtkWindow* w = window->gtk_window();
    int x = 0, y = 0;
    // The webview's offset inside the window in logical pixels, scaled to device pixels: an offset
    // of 30 at scale 2 reports 60.
    gtk_widget_translate_coordinates(GTK_WIDGET(webview_of(*window)), GTK_WIDGET(w), 0, 0, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return {{"x", x * scale}, {"y", y * scale}};
  });
  r["webview.webview_size"] = answer([](Request& q) -> host::Json {
    GtkWidget* view = GTK_WIDGET(webview_of(*q.window()));
    int scale = gtk_widget_get_scale_factor(view);
    return {{"width", gtk_widget_get_allocated_width(view) * scale},
            {"height", gtk_widget_get_allocated_height(view) * scale}};
  });
  // Only where the webview was made with the developer extras, which release builds never are.
  r["webview.internal_toggle_devtools"] = answer([](Request& q) -> host::Json {
    WebKitWebView* view = webview_of(*q.window());
    // Without the developer extras there is no inspector to open, so the request is refused.
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) {
      throw Failure("the developer tools are turned off in this build");
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The inspector has a web view only while it is open, so this toggles: an open one closes, a
    // closed one shows.
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return nullptr;
  });
}

}  // namespace host::gtk::platform
