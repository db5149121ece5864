// Loopback servers of the sign-in tests: a server on a thread of its own, and an API origin whose
// answers the tests script per path.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bundle_host.hpp"

namespace auth_test {

// Serves `server` on a loopback port from a thread of its own until destroyed.
class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server) : server_(server) {
    port_ = quibel::devserver::bind_loopback(server_, 0);
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    // stop() does nothing until the accept loop runs.
    while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServerThread() {
    server_.stop();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server& server_;
  int port_ = -1;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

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

  std::string origin() const { return running_->origin(); }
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
  std::optional<ServerThread> running_;  // stopped first, while the routes' state still stands
};

}  // namespace auth_test
