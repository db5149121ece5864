// The dev service's bundle host on a loopback port, served by a thread of its own; shared by the
// download tests and the bundle benchmarks.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bundle_host.hpp"

namespace bundle_test {

class LoopbackHost {
 public:
  explicit LoopbackHost(const std::filesystem::path& dir, const std::string& version = "1")
      : host_(dir, "/b/", version) {
    // A thread per connection: enough for a manifest client's kept-alive connection beside a file
    // client's eight, which would otherwise wait for it to time out.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    host_.install(server_);
    port_ = quibel::devserver::bind_loopback(server_, 0);
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    // stop() does nothing until the accept loop runs: a host stopped before that (a test that
    // sends no request) would never be joined.
    while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHost() {
    host_.release_stalls();
    server_.stop();
    thread_.join();
  }
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  int port() const { return port_; }
  std::string manifest_url() const { return host_.manifest_url(port_); }
  quibel::devserver::BundleHost& host() { return host_; }

 private:
  quibel::devserver::BundleHost host_;
  httplib::Server server_;
  int port_ = -1;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace bundle_test
