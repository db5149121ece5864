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

Result<Note, std::string> note(const Args& options) {
  QTRY(auto title, options.get<std::string>("title"));
  QTRY(auto body, options.get_or<std::string>("body", ""));
  return Note{std::move(title), std::move(body)};
}

// Shows `notes` in order on the blocking pool, since each is a round trip to the service.
VoidResult show(Request& q, std::vector<Note> notes) {
  auto service = q.app.state<Notifications>();
  if (!service) return err(q.command + ": notifications are not set up yet");
  q.blocking([service, notes = std::move(notes)]() -> Answer {
    for (const auto& n : notes) {
      if (auto shown = service->show(n.title, n.body); !shown) return err(shown.error());
    }
    return nullptr;
  });
  return {};
}

// {options: {title, body}}: one notification.
VoidResult show_one(Request& q) {
  QTRY(Args options, q.args.object("options"));
  QTRY(Note n, note(options));
  return show(q, {std::move(n)});
}

}  // namespace

void add_notification_commands(Registry& r) {
  r["notification.is_permission_granted"] = answer([](Request&) -> host::Json { return true; });
  r["notification.request_permission"] = answer([](Request&) -> host::Json { return "granted"; });
  r["notification.permission_state"] = answer([](Request&) -> host::Json { return "granted"; });
  r["notification.check_permissions"] = answer([](Request&) -> host::Json { return "granted"; });
  r["notification.notify"] = show_one;
  r["notification.show"] = show_one;
  r["notification.batch"] = [](Request& q) -> VoidResult {
    QTRY(auto given, q.args.get<host::Json>("notifications"));
    if (!given.is_array()) return err(q.args.error("notifications", "expected an array"));
    std::vector<Note> notes;
    for (std::size_t i = 0; i < given.size(); ++i) {
      QTRY(Note n, note(q.args.nested(given[i], "notifications[" + std::to_string(i) + "].")));
      notes.push_back(std::move(n));
    }
    return show(q, std::move(notes));
  };
  add_unavailable(r, {"notification.cancel", "notification.create_channel", "notification.delete_channel",
                      "notification.get_active", "notification.get_pending", "notification.list_channels",
                      "notification.register_action_types", "notification.register_listener",
                      "notification.remove_active"});
}

}  // namespace host::gtk::platform
