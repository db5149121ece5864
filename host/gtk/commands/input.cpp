// What the user did in each window, seen before GTK hands the event on.
#include "host/guard.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

using Clock = std::chrono::steady_clock;
// A drag starts from a press made just now; a dialog opens within this long of the user's action.
constexpr auto kPressLifetime = std::chrono::seconds(3);
constexpr auto kActionLifetime = std::chrono::seconds(10);

}  // namespace

// Every GDK event now goes through on_event first, which holds `this`; the destructor must run
// before this object's memory goes.
Input::Input() { gdk_event_handler_set(on_event, this, nullptr); }

Input::~Input() {
  // Plain dispatch is put back so events still reach GTK, and each weak ref is dropped so on_gone
  // never runs on a destroyed Input.
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  for (auto& [window, seen] : seen_) g_object_weak_unref(G_OBJECT(window), on_gone, this);
}

void Input::on_event(GdkEvent* event, gpointer self) {
  (void)guarded(kPlatformTarget, "input recorder", [&] { static_cast<Input*>(self)->record(event); });
  // Runs even when recording fails, so GTK always still gets the event.
  gtk_main_do_event(event);
}

void Input::on_gone(gpointer self, GObject* window) {
  static_cast<Input*>(self)->seen_.erase(reinterpret_cast<GdkWindow*>(window));
}

void Input::record(GdkEvent* event) {
  GdkEventType type = event->type;
  if (type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE && type != GDK_KEY_PRESS && type != GDK_TOUCH_BEGIN) {
    return;
  }
  if (event->any.window == nullptr) return;
  // Keyed by toplevel, so a press in a child GdkWindow counts for its window.
  GdkWindow* top = gdk_window_get_toplevel(event->any.window);
  auto [it, added] = seen_.try_emplace(top);
  // The weak ref is taken once, when a toplevel is first seen.
  if (added) g_object_weak_ref(G_OBJECT(top), on_gone, this);
  Seen& s = it->second;
  auto now = Clock::now();
  if (type == GDK_BUTTON_RELEASE) {
    // A release ends the press, so no drag starts from a button already let go; it is not counted
    // as an action.
    s.press.reset();
    return;
  }
  s.acted_at = now;
  if (type == GDK_BUTTON_PRESS) {
    s.press = Press{event->button.button, event->button.x_root, event->button.y_root, event->button.time};
    s.press_at = now;
  }
}

const Input::Seen* Input::seen(GtkWindow* window) const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return nullptr;
  auto it = seen_.find(gdk);
  return it == seen_.end() ? nullptr : &it->second;
}

std::optional<Input::Press> Input::held_press(GtkWindow* window) const {
  const Seen* s = seen(window);
  // A press older than kPressLifetime counts as none: pressed at 0 s and asked at 4 s gives
  // nullopt.
  if (s == nullptr || !s->press || Clock::now() - s->press_at > kPressLifetime) return std::nullopt;
  return s->press;
}

bool Input::recently_used(GtkWindow* window) const {
  const Seen* s = seen(window);
  // A default time point means no action was ever recorded.
  return s != nullptr && s->acted_at != Clock::time_point{} && Clock::now() - s->acted_at <= kActionLifetime;
}

}  // namespace host::gtk::platform
