// The command bridge: page calls arrive as Calls; exactly one answer goes back through the responder.
// See docs/bridge.md for the page side.
#pragma once

#include "host/json.hpp"

#include <functional>
#include <memory>
#include <string>

namespace host {

// Thread: any. The first answer wins; later ones are dropped, as are answers to a page that is gone.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(host::Json value) = 0;
  virtual void reject(host::Json error) = 0;
};

struct Call {
  std::string command;
  host::Json args = host::Json::object();
  std::string window_label;  // the calling webview's window
  std::string url;           // the URL of the calling webview's top document
  std::shared_ptr<Responder> responder;
};

// The bridge's own error texts.
std::string unknown_command_error(const std::string& command);
std::string argument_error(const std::string& command, const std::string& key, const std::string& detail);
std::string missing_state_error(const std::string& command, const std::string& state);

}  // namespace host
