// Running work on the main thread and waiting for its result.
#pragma once

#include <future>
#include <type_traits>

#include "host/app.hpp"

namespace host::gtk {

// Runs `fn` on the main thread and returns its result; inline when already there, so the main
// thread never waits on itself. `fn` returns a Result with a text error; once the main loop has
// ended, nothing runs and the answer is that error. What `fn` throws is thrown to the caller.
template <class F>
auto call_on_main(App& app, F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (app.on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // The posted call holds the only reference to the promise: dropped unrun with the loop, it breaks
  // the promise, and the wait below ends at once.
  app.post_to_main([promise = std::move(promise), fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {  // thrown to the waiting caller, as it would be when called inline
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::future_error& e) {
    if (e.code() != std::future_errc::broken_promise) throw;
    return quibel::err(std::string("the application is shutting down"));  // dropped unrun
  }
}

}  // namespace host::gtk
