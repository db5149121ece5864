// Main-thread-only entry points say so with QASSERT_MAIN_THREAD(x), `x` being anything that knows
// its main thread (the host::App, the main queue). In every build but release (the build defines
// QUIBEL_THREAD_CHECKS, see CMakeLists.txt), so also in the builds that the tests and the run script
// make, a call from any other thread stops the process at once and names the function: a broken
// thread rule fails loudly (in a run, or in a unit test: the double tells its queues apart) instead
// of racing. Release builds check nothing.
#pragma once

namespace host {

[[noreturn]] void main_thread_violation(const char* function);
// Any other broken thread rule, in the words of `message`.
[[noreturn]] void thread_rule_violation(const char* message);

}  // namespace host

#ifndef QUIBEL_THREAD_CHECKS
#define QASSERT_MAIN_THREAD(app) ((void)sizeof((app).on_main_thread()))
#else
#define QASSERT_MAIN_THREAD(app)                                          \
  do {                                                                    \
    if (!(app).on_main_thread()) ::host::main_thread_violation(__func__); \
  } while (0)
#endif
