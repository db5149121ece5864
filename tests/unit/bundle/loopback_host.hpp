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
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100000);
    server_.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      socket_ = sock;
    });
    host_.install(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The library listens with a backlog of 5, so a client opening 8 connections at once can see
    // SYNs dropped and wait a second for the retry; real hosts take far more.
    if (port_ > 0) ::listen(socket_, SOMAXCONN);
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
  socket_t socket_ = -1;
  int port_ = -1;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace bundle_test
