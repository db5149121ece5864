#include "host/core/thread_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace host {

bool thread_checks() {
#ifdef QUIBEL_THREAD_CHECKS
  return true;
#else
  return false;
#endif
}

void main_thread_violation(const char* function) {
  // Straight to stderr: the logger's filter may be off, and the process stops here.
  std::fprintf(stderr, "%s runs on the main thread only\n", function);
  std::abort();
}

void thread_rule_violation(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace host
