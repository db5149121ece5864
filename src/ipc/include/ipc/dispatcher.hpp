// The IPC command dispatcher: the one command handler of the application. It answers the shell's own
// pages only, matches the names of the commands the modules declared exactly, takes each command's
// arguments out of the call (argument errors name the command and the key) and runs the command
// where its kind says: at once, on the runtime's workers or on the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "host/app.hpp"
#include "host/bridge.hpp"
#include "ipc/command.hpp"

namespace quibel::ipc {

// Whether a call comes from one of the shell's own pages: any page of app://localhost, or the
// embedded splash page in the window "splash".
bool is_shell_caller(const std::string& window_label, const std::string& url);

// The one road of every kind: runs `work`, and when it throws, whatever it throws, the page gets an
// error text instead of waiting for an answer that never comes.
void run_and_answer(const std::string& command, const Body& work, host::Responder& responder);

class Dispatcher {
 public:
  // Takes the declarations of a module. A name declared twice is a programming error.
  void add(Commands commands);
  void add(Command command);

  // The command handler: false when the call is not handled (refused caller, or a name no module
  // declared). Main thread: page calls arrive there, and sync commands run there. The call's
  // arguments are moved out of it.
  bool dispatch(host::App& app, host::Call& call) const;

 private:
  struct Entry {
    Kind kind;
    Prepare prepare;
  };
  // By the declarations' own names, which are literals.
  std::unordered_map<std::string_view, Entry> commands_;
};

}  // namespace quibel::ipc
