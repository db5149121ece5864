// What the dispatcher's tests share: a call from a page with a responder that records its answers.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/bridge.hpp"
#include "host/json.hpp"

namespace quibel::ipc::testing {

struct Recorder : host::Responder {
  std::vector<std::pair<bool, host::Json>> answers;
  void resolve(host::Json v) override { answers.emplace_back(true, std::move(v)); }
  void reject(host::Json e) override { answers.emplace_back(false, std::move(e)); }
};

inline host::Call call(std::string command, host::Json args = host::Json::object(), std::string label = "main",
                       std::string url = "app://localhost/index.html") {
  host::Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.window_label = std::move(label);
  c.url = std::move(url);
  c.responder = std::make_shared<Recorder>();
  return c;
}

inline Recorder& answers(const host::Call& c) { return static_cast<Recorder&>(*c.responder); }

}  // namespace quibel::ipc::testing
