// The dev service's bundle host on a loopback port, served by a thread of its own; shared by the
// download tests and the bundle benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bundle_host.hpp"
#include "server_thread.hpp"

namespace bundle_test {

class LoopbackHost {
 public:
  // `threads`: connections the server serves at once (the dev service's count unless a test asks
  // for fewer); `keep_alive`: how long it keeps an idle connection, and a thread with it.
  explicit LoopbackHost(const std::filesystem::path& dir, const std::string& version = "1",
                        std::size_t threads = quibel::devserver::kServerThreads,
                        std::chrono::seconds keep_alive = std::chrono::seconds(5))
      : host_(dir, "/b/", version) {
    server_.set_keep_alive_timeout(keep_alive.count());
    host_.install(server_);
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      if (!req.path.ends_with("bundle.json")) ++files_answered_;
    });
    serving_ = std::make_unique<quibel::devserver::ServerThread>(server_, threads);
  }
  ~LoopbackHost() {
    host_.release_stalls();
    serving_.reset();
  }
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  int port() const { return serving_->port(); }
  std::string manifest_url() const { return host_.manifest_url(port()); }
  quibel::devserver::BundleHost& host() { return host_; }
  // Requests for files answered so far (a stalled one is answered once released).
  std::size_t files_answered() const { return files_answered_; }

 private:
  quibel::devserver::BundleHost host_;
  std::atomic<std::size_t> files_answered_{0};
  httplib::Server server_;
  std::unique_ptr<quibel::devserver::ServerThread> serving_;
};

}  // namespace bundle_test
