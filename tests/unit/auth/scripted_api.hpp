// An API origin on a loopback port whose answers the tests script per path.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server_thread.hpp"

namespace auth_test {

// What a route received.
struct Received {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;  // as the server saw them, without its own pseudo-headers
};

// An API origin whose answers the test sets per path; every request is kept.
class ScriptedApi {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location;  // for redirects
  };
  using Handler = std::function<Answer(const httplib::Request&)>;

  ScriptedApi() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Received r{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) {
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") r.headers[k] = v;
      }
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(r);
        if (auto it = handlers_.find(req.path); it != handlers_.end()) handler = it->second;
      }
      Answer a = handler ? handler(req) : Answer{404, "no route", "text/plain", {}};
      res.status = a.status;
      if (!a.location.empty()) res.set_header("Location", a.location);
      res.set_content(a.body, a.content_type);
    };
    server_.Post(".*", route);
    server_.Get(".*", route);
    running_.emplace(server_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(running_->port()); }
  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  void answer(const std::string& path, Answer a) {
    on(path, [a](const httplib::Request&) { return a; });
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Received> received_;
  httplib::Server server_;
  std::optional<quibel::devserver::ServerThread> running_;  // stopped first, while the routes' state still stands
};

}  // namespace auth_test
