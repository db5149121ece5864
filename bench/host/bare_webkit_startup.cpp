// Bare WebKitGTK start-up: from process start to the first script message of the page, which posts
// it at load. Prints "first message after N ms" to standard error and exits.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "bare_webkit.hpp"

namespace {

// Milliseconds since the kernel started this process (its start time has clock-tick resolution,
// 10 ms here); 0 when it cannot be read.
double ms_since_process_start() {
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  // Fields after the command name start with the third; the start time is the twenty-second.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return 0;
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  return now_ms - static_cast<double>(start_ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  std::fprintf(stderr, "first message after %.1f ms\n", ms_since_process_start());
  bench::reply_null(reply, message);
  gtk_main_quit();
  return TRUE;
}

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title></head><body>
<script>window.webkit.messageHandlers.bench.postMessage("hello").then(function () {});</script>
</body></html>)";

}  // namespace

int main() {
  gtk_init(nullptr, nullptr);
  WebKitWebView* view = bench::open_bare_window("bench", on_message, nullptr);
  webkit_web_view_load_html(view, kPage, nullptr);
  gtk_main();
  return 0;
}
