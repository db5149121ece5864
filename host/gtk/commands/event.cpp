// event: pages send events to one another; they listen with the bridge's own listen().
#include "gtk_app.hpp"
#include "host/core/bridge_protocol.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

Result<std::string, std::string> event_name(const Args& args) { return plain_name(args, "event", "Event name"); }

// The window an event goes to: a label, or {"kind", "label"}; nullopt for {"kind": "Any"}.
Result<std::optional<std::string>, std::string> target_label(const Args& args) {
  QTRY(auto target, args.get<host::Json>("target"));
  if (target.is_string()) return std::optional<std::string>(target.get<std::string>());
  QTRY(Args t, args.object("target"));
  QTRY(auto label, t.optional<std::string>("label"));
  if (label) return label;
  QTRY(auto kind, t.get_or<std::string>("kind", ""));
  if (kind == "Any") return std::optional<std::string>();
  return err(args.error("target", "expected a window label"));
}

}  // namespace

void add_event_commands(Registry& r) {
  r["event.emit"] = answer([](Request& q) -> Answer {
    QTRY(auto event, event_name(q.args));
    q.app.emit(event, q.args.any("payload"));
    return nullptr;
  });
  r["event.emit_to"] = answer([](Request& q) -> Answer {
    QTRY(auto event, event_name(q.args));
    auto payload = q.args.any("payload");
    QTRY(auto label, target_label(q.args));
    if (!label) {
      q.app.emit(event, payload);
    } else if (auto w = std::static_pointer_cast<GtkWebWindow>(q.app.window(*label))) {
      w->deliver_event(event_script(event, payload));  // only if it shows one of the shell's pages
    }
    return nullptr;
  });
  // Handlers live in the page (window.__QUIBEL_IPC__.listen); the number lets a page unlisten by it.
  r["event.listen"] = answer([](Request& q) -> Answer {
    if (auto event = event_name(q.args); !event) return err(event.error());
    return q.services.next_listener++;
  });
  r["event.unlisten"] = answer([](Request& q) -> Answer {
    if (auto event = event_name(q.args); !event) return err(event.error());
    if (auto id = q.args.get<std::int64_t>("eventId"); !id) return err(id.error());
    return nullptr;
  });
}

}  // namespace host::gtk::platform
