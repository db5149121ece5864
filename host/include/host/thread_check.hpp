// Main-thread-only entry points say so with QASSERT_MAIN_THREAD(app), `app` being the host::App. In
// debug builds a call from any other thread stops the process at once and names the function, so a
// broken thread rule fails loudly (in a run, or in a unit test: the double tells its queues apart)
// instead of racing. Release builds check nothing.
#pragma once

namespace host {

[[noreturn]] void main_thread_violation(const char* function);

}  // namespace host

#ifdef NDEBUG
#define QASSERT_MAIN_THREAD(app) ((void)sizeof((app).on_main_thread()))
#else
#define QASSERT_MAIN_THREAD(app)                                          \
  do {                                                                    \
    if (!(app).on_main_thread()) ::host::main_thread_violation(__func__); \
  } while (0)
#endif
