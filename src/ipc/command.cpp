/*
 * Turns command results into responder calls: answer_with resolves or rejects the page's promise
 * from an Answer, done maps a void result to a default JSON value or its error text, and
 * keep_unanswered parks responders for the rest of the process.
 */
#include "ipc/command.hpp"

#include <mutex>

namespace quibel::ipc {

Body answer_with(std::function<Answer()> body) {
  return [body = std::move(body)](host::Responder& responder) {
    Answer a = body();
    if (a) {
      responder.resolve(std::move(*a));
    } else {
      responder.reject(std::move(a).error());
    }
  };
}

Answer done(const Result<void, std::string>& r) {
  if (!r) return err(host::Json(r.error()));
  return host::Json();
}

void keep_unanswered(std::shared_ptr<host::Responder> responder) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<host::Responder>>();  // never destroyed: see above
  std::lock_guard lock(mutex);
  kept->push_back(std::move(responder));
}

}  // namespace quibel::ipc
