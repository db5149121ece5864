/*
 * Holds the fixed table of command names and kinds, a lazily built name index over it, and the
 * Dispatcher that maps calls to bodies. A call is refused when it comes from a page that is not
 * the shell's own or names a command without a body. Otherwise its arguments are prepared on the
 * main thread, Sync work runs at once, and any other kind is spawned on the runtime. Both roads go
 * through run_and_answer, so a throw becomes a rejection.
 */
#include "main/dispatcher.hpp"

#include <stdexcept>

#include "host/guard.hpp"
#include "host/log.hpp"
#include "host/origin.hpp"
#include "host/thread_check.hpp"
#include "packaged/embedded.hpp"

namespace quibel::ipc {
namespace {

constexpr const char* kTarget = "quibel_desktop";

}  // namespace

const std::array<CommandInfo, 35> kCommandTable = {{
    {"cmd_reveal_saved_file", Kind::Async},
    {"cmd_quit_app", Kind::Sync},
    {"cmd_retry_boot", Kind::Sync},
    {"cmd_install_shell_update", Kind::Async},
    {"cmd_sign_in_with_browser", Kind::Async},
    {"cmd_select_workspace", Kind::Async},
    {"cmd_clear_session", Kind::Async},
    {"cmd_current_session", Kind::Async},
    {"cmd_set_access_token", Kind::Async},
    {"cmd_set_session_token", Kind::Async},
    {"cmd_refresh_access_token", Kind::Async},
    {"cmd_set_workspace_slug", Kind::Async},
    {"cmd_set_ui_locale", Kind::Async},
    {"cmd_ui_text", Kind::Sync},
    {"cmd_focus_main_window", Kind::Async},
    {"cmd_show_native_notification", Kind::Sync},
    {"cmd_take_pending_notification_click", Kind::Sync},
    {"cmd_request_notification_authorization", Kind::Sync},
    {"cmd_clear_native_notification", Kind::Sync},
    {"cmd_notification_authorization", Kind::Async},
    {"cmd_open_notification_settings", Kind::Sync},
    {"cmd_shell_version", Kind::Sync},
    {"cmd_open_workspace_picker", Kind::Async},
    {"cmd_take_desktop_auth_handoff", Kind::Sync},
    {"cmd_take_pending_deep_link", Kind::Sync},
    {"cmd_take_desktop_auth_debug_events", Kind::Sync},
    {"cmd_record_desktop_auth_debug", Kind::Sync},
    {"cmd_desktop_bootstrap_globals", Kind::Sync},
    {"cmd_set_unread_badge", Kind::Sync},
    {"cmd_launch_coding_tool", Kind::Async},
    {"cmd_list_terminals", Kind::Async},
    {"cmd_coding_tools_capabilities", Kind::Sync},
    {"cmd_read_coding_tools_config", Kind::Async},
    {"cmd_open_coding_tools_config_folder", Kind::Async},
    {"cmd_apply_staged_bundle", Kind::Async},
}};

const CommandInfo* find_command(std::string_view name) {
  // Built on the first lookup only; the function-local static makes that initialization happen
  // once even under concurrent calls. The views point into kCommandTable, which lives for the
  // whole program.
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandInfo*> by_name;
    // emplace keeps the first entry when a name appears twice.
    for (const auto& c : kCommandTable) by_name.emplace(c.name, &c);
    return by_name;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

bool is_shell_caller(const std::string& window_label, const std::string& url) {
  const host::PageUrl page(url);
  // The embedded splash page is accepted only inside the window labelled "splash"; any app page is
  // accepted in any window.
  return page.is_app() || (window_label == "splash" && page.is_embedded_page(packaged::kSplashPath));
}

Work answer_with(std::function<Answer()> body) {
  return [body = std::move(body)](host::Responder& responder) {
    Answer a = body();
    if (a) {
      responder.resolve(std::move(*a));
    } else {
      responder.reject(std::move(a).error());
    }
  };
}

void Dispatcher::define(std::string_view name, Prepare prepare) {
  const CommandInfo* info = find_command(name);
  // insert_or_assign means a second define of the same name replaces the first body. The key is
  // the table's own view, not `name`, so it stays valid however short-lived the caller's string
  // is.
  if (info == nullptr) throw std::logic_error("not a command of the table: " + std::string(name));
  bodies_.insert_or_assign(info->name, Body{info->kind, std::move(prepare)});
}

void run_and_answer(const std::string& command, const Work& work, host::Responder& responder) {
  // A command that threw has not answered, or its answer stands and the rejection is dropped.
  if (auto failure = host::guarded(kTarget, "command " + command, [&] { work(responder); })) {
    responder.reject(std::move(*failure));
  }
}

bool Dispatcher::dispatch(host::App& app, host::Call& call) const {
  QASSERT_MAIN_THREAD(app);
  QLOG_TRACE("quibel_desktop::ipc", "ipc call {} from {}", call.command, call.window_label);
  if (!is_shell_caller(call.window_label, call.url)) return false;
  // Only defined commands are here: a name of the table whose owner has not landed is not handled.
  auto body = bodies_.find(call.command);
  if (body == bodies_.end()) return false;

  // Starts as an error so it always holds a value, even if prepare throws before assigning.
  Result<Work, std::string> work = err(std::string());
  auto prepare = [&] {
    // The call's arguments are moved into the request; the call no longer has them after dispatch.
    work = body->second.prepare(Request{app, host::Args(call.command, std::move(call.args), host::Args::Texts::Shell),
                                        call.window_label, call.responder});
  };
  // A throw while reading arguments is answered as a rejection; the call still counts as handled.
  if (auto failure = host::guarded(kTarget, "arguments of " + call.command, prepare)) {
    call.responder->reject(std::move(*failure));
    return true;
  }
  if (!work) {
    call.responder->reject(std::move(work).error());
    return true;
  }
  // Only Sync runs here on the main thread; every other kind is spawned below.
  if (body->second.kind == Kind::Sync) {
    run_and_answer(call.command, *work, *call.responder);
    return true;
  }
  // The responder's shared pointer and the command name are captured by value, so both outlive the
  // call object.
  app.tasks().spawn([work = std::move(*work), responder = call.responder, name = call.command] {
    run_and_answer(name, work, *responder);
  });
  return true;
}

}  // namespace quibel::ipc
