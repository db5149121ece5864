// The session items as the shell found them at start, read once for everything that decides from
// them before the main window opens (the boot's first page, the tray's menu): one keychain session
// and three item reads instead of a set per reader. A snapshot of the start only: it is handed to
// those readers and to no one else, and whoever reads after them asks the token store, which sees
// every write made since.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "auth/token_store.hpp"
#include "host/tasks.hpp"

namespace quibel::auth {

class SessionAtStart {
 public:
  using Reader = std::function<void(const SessionReads&)>;

  // Starts the read on the blocking pool of `tasks`, as the store's calls must run.
  static std::shared_ptr<SessionAtStart> read(host::Tasks& tasks, TokenStore tokens);

  // Thread: any. Gives the items to `reader`: at once, on this thread, when they have been read,
  // else on the blocking pool's thread once it has read them. A read dropped because the shell
  // stopped first gives them to no one.
  void then(Reader reader);

 private:
  void done(SessionReads reads);

  std::mutex mutex_;  // never held across a reader
  std::optional<SessionReads> reads_;  // guarded by mutex_, as waiting_
  std::vector<Reader> waiting_;
};

}  // namespace quibel::auth
