// event: pages send events to one another; they listen with the bridge's own listen().
#include "gtk_app.hpp"
#include "host/bridge_protocol.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

std::string event_name(const Args& args) { return plain_name(args, "event", "Event name"); }

// The window an event goes to: a label, or {"kind", "label"}; nullopt for {"kind": "Any"}.
std::optional<std::string> target_label(const Args& args) {
  auto target = args.get<host::Json>("target");
  if (target.is_string()) return target.get<std::string>();
  Args t = args.object("target");
  if (auto label = t.optional<std::string>("label")) return label;
  if (t.get_or<std::string>("kind", "") == "Any") return std::nullopt;
  args.fail("target", "expected a window label");
}

}  // namespace

void add_event_commands(Registry& r) {
  r["event.emit"] = answer([](Request& q) -> host::Json {
    q.app.emit(event_name(q.args), q.args.get_or<host::Json>("payload", nullptr));
    return nullptr;
  });
  r["event.emit_to"] = answer([](Request& q) -> host::Json {
    auto event = event_name(q.args);
    auto payload = q.args.get_or<host::Json>("payload", nullptr);
    auto label = target_label(q.args);
    if (!label) {
      q.app.emit(event, payload);
    } else if (auto w = std::static_pointer_cast<GtkWebWindow>(q.app.window(*label))) {
      w->deliver_event(event_script(event, payload));  // only if it shows one of the shell's pages
    }
    return nullptr;
  });
  // Handlers live in the page (window.__QUIBEL_IPC__.listen); the number lets a page unlisten by it.
  r["event.listen"] = answer([](Request& q) -> host::Json {
    (void)event_name(q.args);
    return q.services.next_listener++;
  });
  r["event.unlisten"] = answer([](Request& q) -> host::Json {
    (void)event_name(q.args);
    (void)q.args.get<std::int64_t>("eventId");
    return nullptr;
  });
}

}  // namespace host::gtk::platform
