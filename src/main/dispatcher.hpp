// The IPC command dispatcher: the one command handler of the application. It answers the shell's own
// pages only, matches the 35 command names exactly, takes each command's arguments out of the call
// (argument errors name the command and the key) and runs the command at once or on the runtime.
#pragma once

#include "host/json.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/app.hpp"
#include "host/args.hpp"
#include "host/bridge.hpp"
#include "support/result.hpp"

namespace quibel::ipc {

enum class Kind { Sync, Async };

struct CommandInfo {
  std::string_view name;
  Kind kind;
};

// The command table, in registration order.
extern const std::array<CommandInfo, 35> kCommandTable;
// The table's entry of that exact name, by hash; nullptr when there is none.
const CommandInfo* find_command(std::string_view name);

// Whether a call comes from one of the shell's own pages: any page of app://localhost, or the
// embedded splash page in the window "splash".
bool is_shell_caller(const std::string& window_label, const std::string& url);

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
using Work = std::function<void(host::Responder&)>;
// Reads the arguments of one call and returns the work, or the argument error text.
using Prepare = std::function<Result<Work, std::string>(const Request&)>;

// The common answer of a command body: a JSON value, or an error value (a text or a record).
using Answer = Result<host::Json, host::Json>;
Work answer_with(std::function<Answer()> body);

// The one road of sync and async commands alike: runs `work`, and when it throws, whatever it
// throws, the page gets an error text instead of waiting for an answer that never comes.
void run_and_answer(const std::string& command, const Work& work, host::Responder& responder);

class Dispatcher {
 public:
  // Gives the command `name` of the table its body. Names outside the table are a programming error.
  void define(std::string_view name, Prepare prepare);

  // The command handler: false when the call is not handled (refused caller, unknown name, or a
  // command whose body has not been defined). Main thread: page calls arrive there, and sync
  // commands run there. The call's arguments are moved out of it.
  bool dispatch(host::App& app, host::Call& call) const;

 private:
  struct Body {
    Kind kind;
    Prepare prepare;
  };
  // By the table's own names, which outlive the dispatcher.
  std::unordered_map<std::string_view, Body> bodies_;
};

}  // namespace quibel::ipc
