// Serves an httplib server on a loopback port from a thread of its own, for tests and benchmarks
// that run the dev service's routes in-process. Install the routes before constructing.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bundle_host.hpp"

namespace quibel::devserver {

class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server, std::size_t threads = kServerThreads)
      : server_(server), port_(bind_loopback(server, 0, threads)) {
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    // stop() does nothing until the accept loop runs: a server stopped before that (a test that
    // sends no request) would never be joined.
    while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServerThread() {
    server_.stop();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }

 private:
  httplib::Server& server_;
  int port_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace quibel::devserver
