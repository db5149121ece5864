/*
 * Reads the three stored session values once, on a blocking task, and hands the result to every
 * reader. A reader that arrives before the read finishes is queued under the mutex. A reader that
 * arrives later runs at once on its own thread.
 */
#include "auth/session_at_start.hpp"

#include <utility>

namespace quibel::auth {

std::shared_ptr<SessionAtStart> SessionAtStart::read(host::Tasks& tasks, TokenStore tokens) {
  auto at_start = std::make_shared<SessionAtStart>();
  tasks.spawn_blocking([at_start, tokens = std::move(tokens)] { at_start->done(read_session(tokens)); });
  return at_start;
}

void SessionAtStart::then(Reader reader) {
  {
    std::lock_guard lock(mutex_);
    if (!reads_) {
      waiting_.push_back(std::move(reader));
      return;
    }
  }
  // Set once and never changed after: read without the lock.
  reader(*reads_);
}

// The queue is swapped out under the lock and run outside it, on the thread that finished the
// read.
void SessionAtStart::done(SessionReads reads) {
  std::vector<Reader> waiting;
  {
    std::lock_guard lock(mutex_);
    reads_ = std::move(reads);
    waiting.swap(waiting_);
  }
  for (const auto& reader : waiting) reader(*reads_);
}

}  // namespace quibel::auth
