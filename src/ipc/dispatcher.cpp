/*
 * Routes each page call to a command a module declared. It refuses callers that are not shell
 * pages and names that were never declared, prepares the work from the call's arguments under a
 * guard, then runs the body at once, on a worker or on the blocking pool. Once a name matches, the
 * page always gets an answer: through the body, or a rejection with the preparation's error text.
 */
#include "ipc/dispatcher.hpp"

#include <optional>
#include <stdexcept>

#include "host/core/origin.hpp"
#include "host/core/thread_check.hpp"
#include "host/guard.hpp"
#include "host/log.hpp"
#include "packaged/embedded.hpp"
#include "log_target.hpp"

namespace quibel::ipc {

bool is_shell_caller(const std::string& window_label, const std::string& url) {
  const host::PageUrl page(url);
  // A call from the window "splash" that shows the embedded splash page passes; the same page in
  // any other window is refused.
  return page.is_app() || (window_label == "splash" && page.is_embedded_page(packaged::kSplashPath));
}

void Dispatcher::add(Commands commands) {
  for (auto& c : commands) add(std::move(c));
}

void Dispatcher::add(Command command) {
  // emplace keeps the first entry, so declaring a name a second time throws instead of replacing
  // it.
  if (!commands_.emplace(command.name, Entry{command.kind, std::move(command.prepare)}).second) {
    throw std::logic_error("command declared twice: " + std::string(command.name));
  }
}

void run_and_answer(const std::string& command, const Body& work, host::Responder& responder) {
  // A command that threw has not answered, or its answer stands and the rejection is dropped.
  if (auto failure = host::guarded(kTarget, "command " + command, [&] { work(responder); })) {
    responder.reject(std::move(*failure));
  }
}

bool Dispatcher::dispatch(host::App& app, host::Call& call) const {
  QASSERT_MAIN_THREAD(app);
  QLOG_TRACE(kCallTarget, "ipc call {} from {}", call.command, call.window_label);
  if (!is_shell_caller(call.window_label, call.url)) return false;
  auto command = commands_.find(call.command);
  if (command == commands_.end()) return false;

  std::optional<Prepared> work;
  auto prepare = [&] {
    work = command->second.prepare(Request{app, host::Args(call.command, std::move(call.args), host::Args::Texts::Shell),
                                           call.window_label, call.responder});
  };
  if (auto failure = host::guarded(kTarget, "arguments of " + call.command, prepare)) {
    call.responder->reject(std::move(*failure));
    return true;
  }
  // A preparation that returned an error, such as a missing key, rejects the call, and the call
  // still counts as handled.
  if (!*work) {
    call.responder->reject(std::move(*work).error());
    return true;
  }
  // The responder is held by shared pointer, so a body spawned on a worker keeps it alive after
  // dispatch has returned.
  auto run = [body = std::move((*work)->body), responder = call.responder, name = call.command] {
    run_and_answer(name, body, *responder);
  };
  // A kind that the work chose for itself wins over the kind the command declared.
  switch ((*work)->kind.value_or(command->second.kind)) {
    case Kind::Sync:
      run();
      break;
    case Kind::Async:
      app.tasks().spawn(std::move(run));
      break;
    case Kind::Blocking:
      app.tasks().spawn_blocking(std::move(run));
      break;
  }
  return true;
}

}  // namespace quibel::ipc
