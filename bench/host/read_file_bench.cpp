// One fs.read_file of a large file through the shell's real bridge, capability and platform
// commands, from a page on the app scheme, next to a bare fetch of the same file from the same
// scheme (its bytes made into the same array of numbers), while the page of a second window sends
// a synchronous command after another. Printed: how long until the page holds the array, each way;
// the longest such a command of the second window waited, timed from its page, during each; the
// longest the main thread went without running its loop during the read; and the peak memory of
// the UI process during the read above what it held when the read began (the bench's own buffers
// are not in it), next to the largest peak of the processes below it (WebKit's).
// Usage: read_file_bench [MIB]   (default 60)
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/child_process.hpp"
#include "host/fs_scope.hpp"
#include "host/gtk/run.hpp"
#include "main/platform_calls.hpp"
#include "run_page.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/PID/status in KiB ("VmHWM:", the peak resident size, or "VmRSS:").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long kib = 0;
  while (status >> name) {
    if (name == field && status >> kib) return kib;
  }
  return 0;
}

// Lets the peak resident size of `pid` start again from what it holds now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The file's bytes, written a piece at a time: no buffer of the whole file is ever held.
bool write_file(const std::filesystem::path& file, std::size_t size) {
  std::ofstream out(file, std::ios::binary);
  std::string piece(std::size_t{1} << 20, '\0');
  for (std::size_t at = 0; at < size; at += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const std::size_t n = at + i;
      piece[i] = static_cast<char>((n * 31 + n / 4096) & 0xff);
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - at)));
  }
  return static_cast<bool>(out);
}

// The longest gap between two turns of the main loop since `last`.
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 60;
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  char dir[] = "/tmp/quibel-read-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::filesystem::path file = std::filesystem::path(dir) / "large.bin";
  if (!write_file(file, size)) return 1;

  // The reader: the bare fetch, then the read, each announced to the shell first.
  const std::string reader = R"(<!doctype html><html><body><script>
(async function () {
  var ipc = window.__QUIBEL_IPC__;
  var n = )" + std::to_string(size) + R"(;
  function same(bytes) {
    return Array.isArray(bytes) && bytes.length === n && bytes[0] === 0 && bytes[1] === 31 &&
           bytes[n - 1] === ((n - 1) * 31 + Math.floor((n - 1) / 4096)) % 256;
  }
  // As the bridge script makes its array of numbers.
  function numbers(buffer) {
    var view = new Uint8Array(buffer);
    var out = new Array(view.length).fill(0);
    for (var i = 0; i < view.length; i++) out[i] = view[i];
    return out;
  }
  var path = await ipc.invoke("ready");
  await ipc.invoke("phase", { phase: "bare" });
  var started = performance.now();
  var response = await fetch("app://localhost/large.bin", { cache: "no-store" });
  var bytes = numbers(await response.arrayBuffer());
  var bare = { ms: performance.now() - started, same: same(bytes) };
  bytes = null;
  await ipc.invoke("phase", { phase: "read" });
  started = performance.now();
  bytes = await ipc.invoke("fs.read_file", { path: path });
  var read = { ms: performance.now() - started, same: same(bytes) };
  bytes = null;
  ipc.invoke("phase", { phase: "done", bare: bare, read: read });
})();
</script></body></html>)";
  // The second window: one synchronous command after another, a few milliseconds apart, each
  // timed from the page; a command counts for the phase it was sent in and the one it was answered in.
  const std::string prober = R"(<!doctype html><html><body><script>
(async function () {
  var ipc = window.__QUIBEL_IPC__;
  var longest = { bare: 0, read: 0 };
  var sent = "before";
  for (;;) {
    var started = performance.now();
    var phase = await ipc.invoke("probe");
    var waited = performance.now() - started;
    [sent, phase].forEach(function (p) { if (p in longest) longest[p] = Math.max(longest[p], waited); });
    if (phase === "done") return ipc.invoke("probe_report", longest);
    sent = phase;
    await new Promise(function (r) { setTimeout(r, 5); });
  }
})();
</script></body></html>)";

  Stall stall;
  host::AppDefinition definition;
  definition.identifier = "ai.quibel.desktop.readbench";
  definition.plugins = {{"fs", {}}};
  definition.schemes["app"] = [&](host::App&, const host::SchemeRequest& request) {
    host::SchemeResponse r;
    if (request.path == "/large.bin") {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      r.content_type = "application/octet-stream";
      r.body = host::FileBody(fd, size);
      return r;
    }
    r.content_type = "text/html";
    r.body = request.path == "/probe.html" ? prober : reader;
    return r;
  };
  std::string phase = "before";
  std::shared_ptr<host::Responder> waiting_reader;  // answered once the second window is sending
  bool probing = false;
  long baseline_kib = 0;
  host::Json done, probed;
  int code = 0;
  auto finish = [&](host::App& app) {
    if (done.is_null() || probed.is_null()) return;
    long below = 0;
    for (pid_t pid : e2e::descendants(::getpid())) below = std::max(below, status_kib(pid, "VmHWM:"));
    const bool same = done["bare"].value("same", false) && done["read"].value("same", false);
    std::printf("read_file_mib=%ld read_ms=%.0f bare_fetch_ms=%.0f read/bare=%.2f same=%s "
                "second_window_sync_longest_ms_read=%.0f second_window_sync_longest_ms_bare=%.0f "
                "longest_main_stall_ms=%.0f ui_peak_over_baseline_mib=%ld ui_baseline_mib=%ld "
                "largest_child_peak_rss_mib=%ld\n",
                mib, done["read"].value("ms", 0.0), done["bare"].value("ms", 0.0),
                done["read"].value("ms", 0.0) / done["bare"].value("ms", 1.0), same ? "true" : "false",
                probed.value("read", 0.0), probed.value("bare", 0.0), ms(stall.longest),
                (status_kib(::getpid(), "VmHWM:") - baseline_kib) / 1024, baseline_kib / 1024, below / 1024);
    code = same ? 0 : 1;
    app.exit(code);
  };
  definition.commands = [&](host::App& app, host::Call& call) {
    if (call.command == "ready") {
      app.state<host::FsScope>()->allow_file(file.string());
      waiting_reader = call.responder;
      if (probing) waiting_reader->resolve(file.string());
      return true;
    }
    if (call.command == "probe") {
      if (!probing && waiting_reader) waiting_reader->resolve(file.string());
      probing = true;
      call.responder->resolve(phase);
      return true;
    }
    if (call.command == "phase") {
      phase = call.args.value("phase", "");
      if (phase == "read") {
        // What the process holds now is the baseline; its peak starts again from it.
        baseline_kib = status_kib(::getpid(), "VmRSS:");
        reset_peak(::getpid());
        for (pid_t pid : e2e::descendants(::getpid())) reset_peak(pid);
        stall.last = Clock::now();
        g_timeout_add(2, Stall::tick, &stall);
      }
      if (phase == "done") {
        Stall::tick(&stall);
        done = call.args;
      }
      call.responder->resolve(nullptr);
      finish(app);
      return true;
    }
    if (call.command == "probe_report") {
      probed = call.args;
      call.responder->resolve(nullptr);
      finish(app);
      return true;
    }
    return quibel::shell::platform_call(app, call);
  };
  host::WindowOptions second;
  second.label = "quibel-editor-probe";
  second.url = "app://localhost/probe.html";
  second.width = 320;
  second.height = 240;
  definition.windows.push_back(second);
  const int ran = bench::run_page(std::move(definition), "main", "app://localhost/read.html", argv[0]);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ran != 0 ? ran : code;
}
