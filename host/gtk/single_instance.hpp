// The single-instance guard for a session without D-Bus: a Unix socket in a folder of the user's own.
// Both ends check that the peer is the same user, and neither waits on a silent peer for long.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/unique_fd.hpp"

namespace host::gtk {

class SocketGuard {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Either becomes the primary (listening) or hands `args` to the running primary. A socket held by
  // another user, or left by a primary that is gone, is replaced. Failed when the running primary
  // does not answer in time or the socket cannot be used.
  enum class Role { Primary, Forwarded, Failed };
  Role acquire(const std::filesystem::path& socket_path, const std::vector<std::string>& args);

  // Primary only: accepts later launches on a thread of its own; `handler` runs there.
  void listen(Handler handler);
  // Stops listening and removes the socket, so a restarted process can become primary.
  void release();
  ~SocketGuard();

 private:
  std::filesystem::path path_;
  quibel::support::UniqueFd listen_fd_;
  quibel::support::UniqueFd wake_read_;  // written to by release() to end the listener
  quibel::support::UniqueFd wake_write_;
  std::thread thread_;
};

// In XDG_RUNTIME_DIR when that is a folder of this user's that nobody else may enter; otherwise in
// a folder made for it, /tmp/<identifier>-<uid> with mode 0700; when that one belongs to someone
// else or cannot be used, in `own_folder` (beneath the user's own folders), made 0700. Empty (with a
// warning) when none of them can be used.
std::filesystem::path default_socket_path(const std::string& identifier, const std::filesystem::path& own_folder);

}  // namespace host::gtk
