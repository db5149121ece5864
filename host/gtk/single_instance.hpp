// The single-instance guard for a session without D-Bus: a Unix socket in the runtime folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace host::gtk {

class SocketGuard {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Either becomes the primary (listening) or hands `args` to the running primary.
  enum class Role { Primary, Forwarded, Failed };
  Role acquire(const std::filesystem::path& socket_path, const std::vector<std::string>& args);

  // Primary only: accepts later launches on a thread of its own; `handler` runs there.
  void listen(Handler handler);
  // Stops listening and removes the socket, so a restarted process can become primary.
  void release();
  ~SocketGuard();

 private:
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

std::filesystem::path default_socket_path(const std::string& identifier);

}  // namespace host::gtk
