// notification: plain desktop notifications through the notification service the shell set up.
// The desktop asks no permission of its own, and has no channels, actions or scheduled ones.
#include "gtk_app.hpp"
#include "host/notifications.hpp"
#include "platform.hpp"

namespace host::gtk::platform {
namespace {

struct Note {
  std::string title;
  std::string body;
};

Note note(const Args& options) { return {options.get<std::string>("title"), options.get_or<std::string>("body", "")}; }

// Shows `notes` in order on the blocking pool, since each is a round trip to the service.
void show(Request& q, std::vector<Note> notes) {
  auto service = q.app.state<Notifications>();
  if (!service) throw Failure(q.command + ": notifications are not set up yet");
  q.blocking([service, notes = std::move(notes)]() -> host::Json {
    for (const auto& n : notes) {
      if (auto shown = service->show(n.title, n.body); !shown) throw Failure(shown.error());
    }
    return nullptr;
  });
}

}  // namespace

void add_notification_commands(Registry& r) {
  r["notification.is_permission_granted"] = answer([](Request&) -> host::Json { return true; });
  r["notification.request_permission"] = answer([](Request&) -> host::Json { return "granted"; });
  r["notification.permission_state"] = answer([](Request&) -> host::Json { return "granted"; });
  r["notification.check_permissions"] = answer([](Request&) -> host::Json { return "granted"; });
  r["notification.notify"] = [](Request& q) { show(q, {note(q.args.object("options"))}); };
  r["notification.show"] = [](Request& q) { show(q, {note(q.args.object("options"))}); };
  r["notification.batch"] = [](Request& q) {
    auto given = q.args.get<host::Json>("notifications");
    if (!given.is_array()) throw Failure(argument_error(q.command, "notifications", "expected an array"));
    std::vector<Note> notes;
    for (std::size_t i = 0; i < given.size(); ++i) {
      notes.push_back(note(Args(q.command, given[i], "notifications[" + std::to_string(i) + "].")));
    }
    show(q, std::move(notes));
  };
  add_unavailable(r, {"notification.cancel", "notification.create_channel", "notification.delete_channel",
                      "notification.get_active", "notification.get_pending", "notification.list_channels",
                      "notification.register_action_types", "notification.register_listener",
                      "notification.remove_active"});
}

}  // namespace host::gtk::platform
