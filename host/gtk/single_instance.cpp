#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host/log.hpp"

namespace host::gtk {
namespace {

constexpr const char* kTarget = "quibel_desktop::single_instance";
constexpr size_t kMaxMessage = 1 << 20;

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string read_all(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::filesystem::path default_socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / (identifier + ".instance");
  return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::getuid()) + ".instance");
}

SocketGuard::Role SocketGuard::acquire(const std::filesystem::path& socket_path, const std::vector<std::string>& args) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return Role::Failed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Role::Failed;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
      listen_fd_ = fd;
      path_ = socket_path;
      return Role::Primary;
    }
    ::close(fd);
    if (errno != EADDRINUSE) return Role::Failed;

    // Someone holds the name: hand our arguments over, or clear a stale socket and try again.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return Role::Failed;
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char cwd[4096];
      nlohmann::json msg = {{"args", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
      bool sent = write_all(c, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      ::shutdown(c, SHUT_WR);
      std::string ack = sent ? read_all(c, 16) : "";
      ::close(c);
      return ack == "ok" ? Role::Forwarded : Role::Failed;
    }
    ::close(c);
    ::unlink(socket_path.c_str());
  }
  return Role::Failed;
}

void SocketGuard::listen(Handler handler) {
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Only our own user may hand us a launch.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(c);
        continue;
      }
      std::string text = read_all(c, kMaxMessage);
      auto msg = nlohmann::json::parse(text, nullptr, false);
      bool ok = msg.is_object() && msg.contains("args") && msg["args"].is_array();
      std::vector<std::string> args;
      std::string cwd;
      if (ok) {
        for (const auto& a : msg["args"]) {
          if (a.is_string()) args.push_back(a.get<std::string>());
        }
        if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
      }
      write_all(c, ok ? "ok" : "no");
      ::close(c);
      if (!ok) continue;
      try {
        handler(std::move(args), std::move(cwd));
      } catch (const std::exception& e) {
        QLOG_ERROR(kTarget, "second launch failed: {}", e.what());
      }
    }
  });
}

void SocketGuard::release() {
  if (thread_.joinable()) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
}

SocketGuard::~SocketGuard() { release(); }

}  // namespace host::gtk
