// How a module declares its page commands: a name, a kind and a body, beside the body itself. The
// dispatcher (ipc/dispatcher.hpp) takes the declarations; a module includes only this header to make them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/bridge.hpp"
#include "host/core/args.hpp"
#include "host/json.hpp"
#include "support/result.hpp"

namespace quibel::ipc {

// Where a command's body runs. Sync: on the main thread, where page calls arrive, answering before
// the dispatch returns; it never blocks. Async: on a worker of the async runtime. Blocking: on the
// blocking pool, for bodies that wait on the keychain, a service or a program.
enum class Kind { Sync, Async, Blocking };

// One call as a command's preparation sees it. The call's arguments were moved into `args`.
struct Request {
  host::App& app;
  host::Args args;
  std::string window_label;  // the calling window
  std::shared_ptr<host::Responder> responder;

  template <class T>
  Result<std::shared_ptr<T>, std::string> state(const char* field) const {
    auto s = app.state<T>();
    if (!s) return err(host::missing_state_error(args.command(), field));
    return s;
  }
};

// What a command runs once its arguments are read. It answers through the responder, exactly once
// (or never, for a command that ends the process).
using Body = std::function<void(host::Responder&)>;
struct Work {
  Work(Body b) : body(std::move(b)) {}  // NOLINT(google-explicit-constructor): runs as its command's kind says
  // For the one call whose path decides where it runs (a body that blocks on one path only).
  Work(Kind k, Body b) : kind(k), body(std::move(b)) {}
  std::optional<Kind> kind;
  Body body;
};
// Reads the arguments of one call and gives the work, or the argument error text.
using Prepared = Result<Work, std::string>;
using Prepare = std::function<Prepared(const Request&)>;

// A command's declaration. `name` is a literal: the dispatcher keys its index by it.
struct Command {
  std::string_view name;
  Kind kind;
  Prepare prepare;
};
using Commands = std::vector<Command>;

// The common answer of a command body: a JSON value, or an error value (a text or a record).
using Answer = Result<host::Json, host::Json>;
Body answer_with(std::function<Answer()> body);
// The answer of a body that gives nothing or a text error.
Answer done(const Result<void, std::string>& r);

// A reply that must never settle: the page's promise would read as a finished Retry or install.
// It is kept, never released, until the process has started again.
void keep_unanswered(std::shared_ptr<host::Responder> responder);

}  // namespace quibel::ipc
