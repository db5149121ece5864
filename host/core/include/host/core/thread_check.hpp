// Main-thread-only entry points say so with QASSERT_MAIN_THREAD(x), `x` being anything that knows
// its main thread (the host::App, the main queue). In every build but release, so also in the builds
// that the tests and the run script make, a call from any other thread stops the process at once and
// names the function: a broken thread rule fails loudly (in a run, or in a unit test: the double
// tells its queues apart) instead of racing. Release builds check nothing.
#pragma once

namespace host {

// Whether this build checks the thread rules: every build but release (host/CMakeLists.txt).
bool thread_checks();
[[noreturn]] void main_thread_violation(const char* function);
// Any other broken thread rule, in the words of `message`.
[[noreturn]] void thread_rule_violation(const char* message);

}  // namespace host

#define QASSERT_MAIN_THREAD(app)                                                                     \
  do {                                                                                               \
    if (::host::thread_checks() && !(app).on_main_thread()) ::host::main_thread_violation(__func__); \
  } while (0)
