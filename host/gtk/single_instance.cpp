#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "host/log.hpp"
#include "support/unique_fd.hpp"

namespace host::gtk {
namespace {

using Clock = std::chrono::steady_clock;
using quibel::support::UniqueFd;

constexpr const char* kTarget = "quibel_desktop::single_instance";
constexpr size_t kMaxMessage = 1 << 20;
// How long a later launch waits for the running instance to take its arguments. The listener gives
// each client less, so that one silent client cannot use up the time of a launch queued behind it.
constexpr auto kForwardLimit = std::chrono::seconds(5);
constexpr auto kListenerLimit = std::chrono::seconds(2);

std::string error_text(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // An empty name would make an abstract socket, which any user can reach.
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The peer (the listener for a client, the client for the listener) runs as this user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Waits until `fd` is ready for `events`; false once the deadline has passed.
bool ready_by(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!ready_by(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR || e == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the peer sends until it closes its end, at most `limit` bytes; none when it is still silent
// at the deadline or the read fails.
std::optional<std::string> read_all(int fd, size_t limit, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    if (!ready_by(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR || e == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

enum class Forward { Delivered, Refused, Replace };

// Hands the launch to whoever listens at `addr`. Replace: nobody listens there any more, or the
// socket is another user's, who must never see our arguments.
Forward forward(const sockaddr_un& addr, const std::filesystem::path& path, const std::vector<std::string>& args) {
  UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c) return Forward::Refused;
  // Also bounds connect(), which waits while a busy listener's queue is full.
  const timeval tv{static_cast<time_t>(kForwardLimit.count()), 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto deadline = Clock::now() + kForwardLimit;
  if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    if (e == ECONNREFUSED || e == ENOENT) return Forward::Replace;
    QLOG_WARN(kTarget, "cannot reach the running instance at {}: {}", path.string(), error_text(e));
    return Forward::Refused;
  }
  if (!same_user(c.get())) {
    QLOG_WARN(kTarget, "{} is held by another user; replacing it", path.string());
    return Forward::Replace;
  }
  char cwd[4096];
  nlohmann::json msg = {{"args", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
  const bool sent = write_all(c.get(), msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), deadline);
  ::shutdown(c.get(), SHUT_WR);
  const auto ack = sent ? read_all(c.get(), 16, deadline) : std::nullopt;
  if (ack == "ok") return Forward::Delivered;
  if (!ack) QLOG_WARN(kTarget, "the running instance did not take the launch within {} s", kForwardLimit.count());
  return Forward::Refused;
}

// Usable when it is this user's own folder and nobody else may enter it.
bool is_private(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// `dir`, made 0700 when missing; empty when it is not a folder of this user's.
std::filesystem::path private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int e = errno;
    if (e != EEXIST) {
      QLOG_WARN(kTarget, "cannot make {}: {}", dir.string(), error_text(e));
      return {};
    }
  }
  // Checked on the open folder, never through a link, so it cannot be swapped after the check.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    QLOG_WARN(kTarget, "cannot use {}: {}", dir.string(), error_text(e));
    return {};
  }
  if (st.st_uid != ::geteuid()) {
    QLOG_WARN(kTarget, "{} belongs to another user", dir.string());
    return {};
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    const int e = errno;
    QLOG_WARN(kTarget, "cannot make {} private: {}", dir.string(), error_text(e));
    return {};
  }
  return dir;
}

}  // namespace

std::filesystem::path default_socket_path(const std::string& identifier, const std::filesystem::path& own_folder) {
  const std::string name = identifier + ".instance";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
    struct stat st {};
    if (runtime[0] == '/' && ::stat(runtime, &st) == 0 && is_private(st)) return std::filesystem::path(runtime) / name;
    QLOG_WARN(kTarget, "XDG_RUNTIME_DIR {} is not a private folder of this user; not using it", runtime);
  }
  auto dir = private_folder(std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::geteuid())));
  if (dir.empty() && !own_folder.empty()) {
    // Someone else holds the shared name: a folder beneath the user's own, which only this user
    // reaches. (Its parents are made as the user's folders are; the folder itself is checked.)
    std::error_code ec;
    std::filesystem::create_directories(own_folder.parent_path(), ec);
    dir = private_folder(own_folder);
  }
  return dir.empty() ? dir : dir / name;
}

SocketGuard::Role SocketGuard::acquire(const std::filesystem::path& socket_path, const std::vector<std::string>& args) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return Role::Failed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Role::Failed;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      if (::listen(fd.get(), 8) != 0) {
        ::unlink(socket_path.c_str());
        return Role::Failed;
      }
      listen_fd_ = std::move(fd);
      path_ = socket_path;
      return Role::Primary;
    }
    if (errno != EADDRINUSE) return Role::Failed;
    switch (forward(addr, socket_path, args)) {
      case Forward::Delivered: return Role::Forwarded;
      case Forward::Refused: return Role::Failed;
      case Forward::Replace: ::unlink(socket_path.c_str()); break;
    }
  }
  return Role::Failed;
}

void SocketGuard::listen(Handler handler) {
  int ends[2];
  if (!listen_fd_ || ::pipe2(ends, O_CLOEXEC) != 0) return;
  wake_read_.reset(ends[0]);
  wake_write_.reset(ends[1]);
  // The instance listener: a thread of the guard's own, joined by release(), not a task of the
  // runtime's pools: it waits on the socket for the whole process, and a pool thread blocked that
  // long would be one fewer for the runtime's tasks. It only reads a launch and hands it to
  // `handler`, which posts it to the main thread.
  thread_ = std::thread([this, handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      UniqueFd c(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Only our own user may hand us a launch.
      if (!c || !same_user(c.get())) continue;
      const auto deadline = Clock::now() + kListenerLimit;
      try {
        auto msg = nlohmann::json::parse(read_all(c.get(), kMaxMessage, deadline).value_or(""), nullptr, false);
        const bool ok = msg.is_object() && msg.contains("args") && msg["args"].is_array();
        std::vector<std::string> args;
        std::string cwd;
        if (ok) {
          for (const auto& a : msg["args"]) {
            if (a.is_string()) args.push_back(a.get<std::string>());
          }
          if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
        }
        write_all(c.get(), ok ? "ok" : "no", deadline);
        c.reset();
        if (ok) handler(std::move(args), std::move(cwd));
      } catch (const std::exception& e) {
        QLOG_ERROR(kTarget, "second launch failed: {}", e.what());
      } catch (...) {
        QLOG_ERROR(kTarget, "second launch failed");
      }
    }
  });
}

void SocketGuard::release() {
  if (thread_.joinable()) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &b, 1);
    thread_.join();
  }
  wake_read_.reset();
  wake_write_.reset();
  if (listen_fd_) {
    listen_fd_.reset();
    ::unlink(path_.c_str());
  }
}

SocketGuard::~SocketGuard() { release(); }

}  // namespace host::gtk
