// Samples the memory of a process and of every process below it (for the shell and bare WebKit: the
// UI, web and network processes) until that process has ended, and prints the peaks of the sums:
// "peak_rss_kib=N peak_pss_kib=N processes=N" (processes: the most seen at once).
// Usage: tree_memory PID [INTERVAL_MS]   (default every 10 ms)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "e2e/child_process.hpp"

namespace {

struct Usage {
  long rss_kib = 0;
  long pss_kib = 0;
};

// The process's resident and proportional set sizes; zero once it has gone.
Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string name;
  long kib = 0;
  std::string unit;
  while (rollup >> name) {
    if (name == "Rss:" && rollup >> kib >> unit) u.rss_kib = kib;
    else if (name == "Pss:" && rollup >> kib >> unit) u.pss_kib = kib;
  }
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tree_memory PID [INTERVAL_MS]\n");
    return 2;
  }
  const pid_t root = std::atoi(argv[1]);
  const int interval_ms = argc > 2 ? std::atoi(argv[2]) : 10;
  Usage peak;
  std::size_t most = 0;
  while (e2e::alive(root)) {
    std::set<pid_t> tree = e2e::descendants(root);
    tree.insert(root);
    Usage sum;
    for (const pid_t pid : tree) {
      const Usage u = usage_of(pid);
      sum.rss_kib += u.rss_kib;
      sum.pss_kib += u.pss_kib;
    }
    if (sum.rss_kib > peak.rss_kib) peak.rss_kib = sum.rss_kib;
    if (sum.pss_kib > peak.pss_kib) peak.pss_kib = sum.pss_kib;
    if (tree.size() > most) most = tree.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  std::printf("peak_rss_kib=%ld peak_pss_kib=%ld processes=%zu\n", peak.rss_kib, peak.pss_kib, most);
  return 0;
}
