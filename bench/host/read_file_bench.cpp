// One fs.read_file of a large file through the shell's real bridge, capability and platform
// commands, from a page on the app scheme: how long until the page holds the array of numbers, the
// longest the main thread went without running its loop meanwhile, and the peak memory of the UI
// process and of the processes below it (WebKit's). Usage: read_file_bench [MIB]   (default 60)
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/child_process.hpp"
#include "host/fs_scope.hpp"
#include "host/gtk/run.hpp"
#include "main/platform_calls.hpp"
#include "run_page.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The peak resident size of process `pid`, in KiB (VmHWM).
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long kib = 0;
  while (status >> name) {
    if (name == "VmHWM:" && status >> kib) return kib;
  }
  return 0;
}

// The longest gap between two turns of the main loop since the read began.
struct Stall {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  static gboolean tick(gpointer self) {
    auto* s = static_cast<Stall*>(self);
    const auto now = Clock::now();
    if (now - s->last > s->longest) s->longest = now - s->last;
    s->last = now;
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 60;
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  char dir[] = "/tmp/quibel-read-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::filesystem::path file = std::filesystem::path(dir) / "large.bin";
  {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string page = R"(<!doctype html><html><body><script>
(async function () {
  var ipc = window.__QUIBEL_IPC__;
  var path = await ipc.invoke("ready");
  var started = performance.now();
  var bytes = await ipc.invoke("fs.read_file", { path: path });
  var ms = performance.now() - started;
  var n = )" + std::to_string(size) + R"(;
  var same = Array.isArray(bytes) && bytes.length === n && bytes[0] === 0 && bytes[1] === 31 &&
             bytes[n - 1] === ((n - 1) * 31 + Math.floor((n - 1) / 4096)) % 256;
  ipc.invoke("report", { ms: ms, same: same });
})();
</script></body></html>)";

  Stall stall;
  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.readbench";
  definition.plugins = {{"fs", {}}};
  definition.schemes["app"] = [page](host::App&, const host::SchemeRequest&) {
    host::SchemeResponse r;
    r.content_type = "text/html";
    r.body = page;
    return r;
  };
  int code = 0;
  definition.commands = [&](host::App& app, host::Call& call) {
    if (call.command == "ready") {
      app.state<host::FsScope>()->allow_file(file.string());
      stall.last = Clock::now();
      g_timeout_add(2, Stall::tick, &stall);
      call.responder->resolve(file.string());
      return true;
    }
    if (call.command == "report") {
      long below = 0;
      for (pid_t pid : e2e::descendants(::getpid())) below = std::max(below, peak_kib(pid));
      const bool same = call.args.value("same", false);
      std::printf("read_file_mib=%ld ms=%.0f same=%s longest_main_stall_ms=%.0f ui_peak_rss_mib=%ld "
                  "largest_child_peak_rss_mib=%ld\n",
                  mib, call.args.value("ms", 0.0), same ? "true" : "false",
                  std::chrono::duration<double, std::milli>(stall.longest).count(), peak_kib(::getpid()) / 1024,
                  below / 1024);
      code = same ? 0 : 1;
      app.exit(code);
      call.responder->resolve(nullptr);
      return true;
    }
    return quibel::shell::platform_call(app, call);
  };
  const int ran = bench::run_page(std::move(definition), "main", "app://localhost/read.html", argv[0]);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ran != 0 ? ran : code;
}
