/*
 * Lets end-to-end tests inspect and drive the windows and accessibility tree of one process. X11
 * queries find top-level windows by their _NET_WM_PID and read title, geometry and state; other
 * calls send close, move and maximize requests. Each call uses a fresh display connection that is
 * closed when it returns. AT-SPI calls find the application by process id and walk its tree depth
 * first, collecting roles, names, text and progress values, or pressing a named button.
 * accessibility_bus_address publishes the bus address in AT_SPI_BUS_ADDRESS and waits until the
 * registry answers.
 */
#include "desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>

#include "deadline.hpp"
#include "host/core/glib_ref.hpp"

namespace e2e {
namespace {

using host::GCharPtr;
using host::GErrorPtr;
using host::GObjectPtr;

// Closes the connection when a DisplayPtr goes out of scope, so every return path releases it.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Windows of other tests on the same display come and go during a query: their errors are expected.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

DisplayPtr open_display() {
  // Installed process-wide before each connection, so that errors from vanished windows do not end
  // the test process.
  XSetErrorHandler(ignore_x_errors);
  return DisplayPtr(XOpenDisplay(nullptr));
}

std::optional<long> cardinal(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for one 32-bit item of type CARDINAL; a missing property or a failed read gives nullopt.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<long> value;
  // Xlib hands back format-32 data as an array of long, even where long is 64 bits.
  if (format == 32 && count == 1) value = *reinterpret_cast<long*>(data);
  XFree(data);
  return value;
}

std::string utf8_title(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 4096 bytes of title are read.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return {};
  }
  std::string title(reinterpret_cast<char*>(data), count);
  XFree(data);
  return title;
}

// Whether the window's _NET_WM_STATE holds both maximized states.
bool maximized(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  const Atom vertical = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  const Atom horizontal = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  int found = 0;
  const auto* atoms = reinterpret_cast<const Atom*>(data);
  // Atoms of a 32-bit property also come back as long-sized entries; any other format counts
  // nothing.
  for (unsigned long i = 0; format == 32 && i < count; ++i) found += atoms[i] == vertical || atoms[i] == horizontal;
  XFree(data);
  return found == 2;
}

std::string owned(gchar* text) {
  GCharPtr holder(text);
  return holder ? std::string(holder.get()) : std::string();
}

// The accessible application of process `pid`, read afresh from the registry.
GObjectPtr<AtspiAccessible> application_of(pid_t pid) {
  // atspi_init runs once per process; if it failed, every later lookup finds no application.
  static const bool initialised = atspi_init() >= 0;
  if (!initialised) return {};
  GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  // Dropping the cached children lets applications started since the last call show up.
  atspi_accessible_clear_cache(desktop.get());
  const gint count = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint i = 0; i < count; ++i) {
    GObjectPtr<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (app && atspi_accessible_get_process_id(app.get(), nullptr) == static_cast<guint>(pid)) return app;
  }
  return {};
}

using Visit = std::function<bool(AtspiAccessible*, const Accessible&)>;  // true: stop here

// Depth first over the tree below `node`; true when `visit` stopped it.
bool walk(AtspiAccessible* node, int depth, const Visit& visit) {
  // Nodes deeper than 64 levels are not visited, which bounds a runaway tree.
  if (depth > 64) return false;
  Accessible seen;
  seen.role = owned(atspi_accessible_get_role_name(node, nullptr));
  seen.name = owned(atspi_accessible_get_name(node, nullptr));
  if (GObjectPtr<AtspiText> text{atspi_accessible_get_text_iface(node)}) {
    const gint length = atspi_text_get_character_count(text.get(), nullptr);
    if (length > 0) seen.text = owned(atspi_text_get_text(text.get(), 0, length, nullptr));
  }
  // A bar without a value (an indeterminate one) offers the interface with nothing behind it.
  if (GObjectPtr<AtspiValue> value{atspi_accessible_get_value_iface(node)}; value && seen.role == "progress bar") {
    GError* raw = nullptr;
    const gdouble current = atspi_value_get_current_value(value.get(), &raw);
    GErrorPtr error(raw);
    // A failed read leaves the value unset rather than recording 0.
    if (!error) seen.value = current;
  }
    // The node is visited before its children, so the walk runs in pre-order.
    if (visit(node, seen)) return true;
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    GObjectPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (child && walk(child.get(), depth + 1, visit)) return true;
  }
  return false;
}

}  // namespace

std::vector<TopWindow> windows_of(pid_t pid) {
  DisplayPtr display = open_display();
  if (!display) return {};
  Display* d = display.get();
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Only the root's direct children are examined.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return {};
  std::vector<TopWindow> found;
  for (unsigned int i = 0; i < count; ++i) {
    // Compares an optional with a long, so a window without _NET_WM_PID never matches.
    if (cardinal(d, children[i], "_NET_WM_PID") != static_cast<long>(pid)) continue;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, children[i], &attributes) == 0) continue;
    found.push_back({children[i], utf8_title(d, children[i]), attributes.x, attributes.y, attributes.width,
                     attributes.height, attributes.map_state == IsViewable, maximized(d, children[i])});
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool request_close(unsigned long window) {
  DisplayPtr display = open_display();
  if (!display) return false;
  Display* d = display.get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // Asks the window's client to close through the WM_DELETE_WINDOW protocol, sent straight to the
  // window with no event mask.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(d, window, False, NoEventMask, &event);
  // Flushes the request before the connection closes; the result only says the event was sent, not
  // that the window closed.
  XSync(d, False);
  return sent != 0;
}

bool move_resize(unsigned long window, int x, int y, int width, int height) {
  DisplayPtr display = open_display();
  if (!display) return false;
  XMoveResizeWindow(display.get(), window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // XSync pushes the request out before the display is closed; true means only that it was sent.
  XSync(display.get(), False);
  return true;
}

bool maximize(unsigned long window) {
  DisplayPtr display = open_display();
  if (!display) return false;
  Display* d = display.get();
  Atom states[] = {XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                   XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
  // Writes the state property directly and sizes the window to the whole screen at 0,0, so
  // maximized() finds both states.
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states), 2);
  XMoveResizeWindow(d, window, 0, 0, static_cast<unsigned>(DisplayWidth(d, DefaultScreen(d))),
                    static_cast<unsigned>(DisplayHeight(d, DefaultScreen(d))));
  XSync(d, False);
  return true;
}

std::string accessibility_bus_address(std::chrono::milliseconds limit) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return {};
  std::string address;
  const auto asked = [&] {
    // With NO_AUTO_START an absent bus service is not launched. The call waits at most 2000 ms,
    // and a failure leaves address empty for the next round.
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (reply == nullptr) return;
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    address = text;
    g_variant_unref(reply);
    // Published so that later AT-SPI calls in this process use the same bus.
    setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
  };
  // Asking the desktop for its children starts the registry, so the shell finds it up.
  const auto registry_up = [] {
    if (atspi_init() < 0) return false;
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    GError* failure = nullptr;
    if (desktop) atspi_accessible_get_child_count(desktop.get(), &failure);
    GErrorPtr failed(failure);
    return desktop && !failed;
  };
  // Polled every 100 ms: the address is asked for until it is known, then the registry is probed
  // each round until it answers or limit passes.
  const bool up = quibel::test::eventually([&] {
    if (address.empty()) asked();
    return !address.empty() && registry_up();
  }, limit, std::chrono::milliseconds(100));
  // Empty when the session bus is unreachable or the registry did not come up in time.
  return up ? address : std::string();
}

std::vector<Accessible> accessibles_of(pid_t pid) {
  std::vector<Accessible> all;
  if (auto app = application_of(pid)) {
    // Collects every node in pre-order; an unknown pid gives an empty list.
    walk(app.get(), 0, [&all](AtspiAccessible*, const Accessible& seen) {
      all.push_back(seen);
      return false;
    });
  }
  return all;
}

bool press_button(pid_t pid, const std::string& name) {
  auto app = application_of(pid);
  if (!app) return false;
  bool pressed = false;
  walk(app.get(), 0, [&](AtspiAccessible* node, const Accessible& seen) {
    // The first push button with this name ends the walk, even when it offers no action, which
    // leaves pressed false.
    if (seen.role != "push button" || seen.name != name) return false;
    if (GObjectPtr<AtspiAction> action{atspi_accessible_get_action_iface(node)}) {
      GError* raw = nullptr;
      // Runs the button's first action.
      pressed = atspi_action_do_action(action.get(), 0, &raw) != FALSE;
      GErrorPtr error(raw);
    }
    return true;
  });
  return pressed;
}

}  // namespace e2e
