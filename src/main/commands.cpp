#include "main/commands.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "coding_tools/commands.hpp"
#include "main/auth_commands.hpp"
#include "host/file_manager.hpp"
#include "host/fs_scope.hpp"
#include "host/log.hpp"
#include "i18n/commands.hpp"
#include "main/bundle_update.hpp"
#include "desktop/saved_files.hpp"
#include "update/shell_update.hpp"
#include "desktop/tray.hpp"

namespace quibel::shell {
namespace {

// A released reply settles the page's promise, which would read as a Retry or an install that
// succeeded or failed: the call's reply is kept, never released, until the process has started again.
void keep_unanswered(std::shared_ptr<host::Responder> responder) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<host::Responder>>();  // never destroyed: see above
  std::lock_guard lock(mutex);
  kept->push_back(std::move(responder));
}

void define_core(ipc::Dispatcher& d) {
  d.define("cmd_quit_app", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    host::App& app = q.app;
    return ipc::answer_with([&app]() -> ipc::Answer {
      app.exit(0);
      return host::Json();
    });
  });
  d.define("cmd_retry_boot", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    host::App& app = q.app;
    // No answer: the process starts again and the page with it.
    return ipc::Work([&app, responder = q.responder](host::Responder&) {
      keep_unanswered(responder);
      QLOG_INFO("quibel_desktop", "splash retry: restarting the app to re-run boot");
      app.restart();
    });
  });
}

void define_saved_files(ipc::Dispatcher& d) {
  d.define("cmd_reveal_saved_file", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    auto path = q.args.get<std::string>("path");
    if (!path) return err(path.error());
    auto files = q.state<host::FileManager>("fileManager");
    if (!files) return err(files.error());
    host::App& app = q.app;
    return ipc::answer_with([&app, files = *files, path = *path]() -> ipc::Answer {
      auto shown = saved_files::cmd_reveal_saved_file(app.state<host::FsScope>().get(), *files, path);
      if (!shown) return err(host::Json(shown.error()));
      return host::Json();
    });
  });
}

void define_shell_update(ipc::Dispatcher& d) {
  d.define("cmd_install_shell_update", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    auto staged = q.state<StagedUpdateState>("staged");
    if (!staged) return err(staged.error());
    // The answer comes from the blocking pool, after this work has returned.
    return ipc::Work([&app = q.app, staged = *staged, responder = q.responder](host::Responder&) {
      cmd_install_shell_update(
          app, staged, [responder](std::string error) { responder->reject(host::Json(error)); },
          [responder] { keep_unanswered(responder); });
    });
  });
}

void define_language(ipc::Dispatcher& d) {
  d.define("cmd_ui_text", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    auto scope = q.args.get<std::string>("scope");
    if (!scope) return err(scope.error());
    return ipc::answer_with([scope = *scope]() -> ipc::Answer { return host::Json(i18n::cmd_ui_text(scope)); });
  });
  d.define("cmd_set_ui_locale", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    auto locale = q.args.get<std::string>("locale");
    if (!locale) return err(locale.error());
    auto config = q.app.paths().config;
    return ipc::answer_with([config, locale = *locale]() -> ipc::Answer {
      auto r = i18n::cmd_set_ui_locale(config, locale);
      if (!r) return err(host::Json(r.error()));
      return host::Json();
    });
  });
}

void define_desktop(ipc::Dispatcher& d) {
  d.define("cmd_set_unread_badge", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    auto count = q.args.get<std::int64_t>("count");
    if (!count) return err(count.error());
    host::App& app = q.app;
    return ipc::answer_with([&app, count = *count]() -> ipc::Answer { return tray::cmd_set_unread_badge(app, count); });
  });
}

coding_tools::CommandContext coding_tools_context(const ipc::Request& q) {
  coding_tools::CommandContext c;
  c.window_label = q.window_label;
  c.cache_dir = q.app.paths().cache.string();
  c.home_dir = q.app.paths().home.string();
  return c;
}

// A coding-tool answer: the value, or the error record.
ipc::Answer coding_tools_answer(Result<host::Json, coding_tools::CodingToolError> r) {
  if (!r) return err(host::Json(coding_tools::to_json(r.error())));
  return std::move(*r);
}

void define_coding_tools(ipc::Dispatcher& d) {
  d.define("cmd_launch_coding_tool", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    auto req = q.args.get<host::Json>("req");
    if (!req) return err(req.error());
    auto request = coding_tools::parse_launch_request(*req);
    if (!request) return err(q.args.error("req", request.error()));
    auto state = q.state<coding_tools::CodingToolsState>("state");
    if (!state) return err(state.error());
    return ipc::answer_with([context = coding_tools_context(q), state = *state, request = *request] {
      return coding_tools_answer(coding_tools::cmd_launch_coding_tool(context, *state, request));
    });
  });
  d.define("cmd_list_terminals", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    return ipc::answer_with([context = coding_tools_context(q)]() -> ipc::Answer {
      return coding_tools::cmd_list_terminals(context);
    });
  });
  d.define("cmd_coding_tools_capabilities", [](const ipc::Request&) -> Result<ipc::Work, std::string> {
    return ipc::answer_with([]() -> ipc::Answer { return coding_tools::cmd_coding_tools_capabilities(); });
  });
  d.define("cmd_read_coding_tools_config", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    return ipc::answer_with([context = coding_tools_context(q)] {
      return coding_tools_answer(coding_tools::cmd_read_coding_tools_config(context));
    });
  });
  d.define("cmd_open_coding_tools_config_folder", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    return ipc::answer_with([context = coding_tools_context(q)] {
      return coding_tools_answer(coding_tools::cmd_open_coding_tools_config_folder(context));
    });
  });
}

void define_bundle(ipc::Dispatcher& d) {
  d.define("cmd_apply_staged_bundle", [](const ipc::Request& q) -> Result<ipc::Work, std::string> {
    auto version = q.args.get<std::string>("version");
    if (!version) return err(version.error());
    host::App& app = q.app;
    return ipc::answer_with([&app, version = *version]() -> ipc::Answer {
      auto applied = cmd_apply_staged_bundle(app, version);
      if (!applied) return err(host::Json(applied.error()));
      return host::Json();
    });
  });
}

}  // namespace

void define_commands(ipc::Dispatcher& dispatcher) {
  define_saved_files(dispatcher);
  define_core(dispatcher);
  define_shell_update(dispatcher);
  define_language(dispatcher);
  define_desktop(dispatcher);
  define_auth(dispatcher);
  define_notifications(dispatcher);
  define_coding_tools(dispatcher);
  define_bundle(dispatcher);
}

}  // namespace quibel::shell
