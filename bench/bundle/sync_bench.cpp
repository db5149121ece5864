// Bundle delivery speed, for three bundles: 2,000 files of 50 MB in all, 20,000 files of 50 MB and
// 2,000 files of 500 MB. Each figure is a ratio against its floor, measured side by side in one run
// with the repetitions of every benchmark interleaved at random (side_by_side.hpp):
//   ColdSync      a sync from the loopback bundle host into an empty staging folder, against a plain
//                 `curl --parallel --parallel-max 8` of the same files;
//   Resync        a re-sync after one file changed, in this process, against HashReused: every
//                 unchanged file is read and hashed before it is taken over, so that is its floor;
//   ResyncNewProcess  the same, as the first sync of a new process (timed within that process, from
//                 the manifest fetch on), against HashReused;
//   HashReused    open, SHA-256 and close of the unchanged files of the previous version, on the
//                 bundle's pool of threads (parallel_for), as a re-sync hashes them;
//   Serve         `serve` of the bundle's files in turn, in one thread, against open, fstat and
//                 close of the same files in a C loop.
// Clearing what the previous repetition left is not timed.
// Targets: a cold sync within 0.35 of the plain download (0.4 for 20,000 files), `serve` within 1.2
// times its floor. The re-syncs' ratio to the hashing of what they reuse has no target yet.
// Usage: bundle_bench [SHAPE] [google benchmark flags], SHAPE one of 2000x50 (the default),
// 20000x50 and 2000x500; `serve` runs with 2000x50.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "bundle/cache.hpp"
#include "bundle/digest.hpp"
#include "bundle/download.hpp"
#include "bundle/protocol.hpp"
#include "bundle/work_pool.hpp"
#include "host/side_by_side.hpp"
#include "support/unique_fd.hpp"
#include "unit/bundle/loopback_host.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace qb = quibel::bundle;

namespace {

struct Shape {
  int files;
  std::size_t mebibytes;
  std::string name() const { return std::to_string(files) + "x" + std::to_string(mebibytes); }
};

std::string file_path(int i) { return "dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".js"; }

// fetch_manifest and materialize_version into the staging folder; gives the nanoseconds it took.
std::int64_t sync_into(const qb::BundleCache& cache, const std::string& manifest_url,
                       const std::optional<fs::path>& previous) {
  const auto start = std::chrono::steady_clock::now();
  auto client = qb::build_client();
  auto manifest = qb::fetch_manifest(*client, manifest_url);
  if (!manifest) throw std::runtime_error(manifest.error().text());
  auto lease = qb::StagingLease::take(cache.staging_for(manifest->version));
  if (!lease) throw std::runtime_error(lease.error().message);
  auto r = qb::materialize_version(*client, *manifest, manifest_url, *lease, previous);
  if (!r) throw std::runtime_error(r.error().text());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string self_exe;

// The bundle of one shape: its files at the loopback host, version "1" complete and current in the
// cache, and the host serving "2" with one file changed.
struct World {
  Shape shape;
  fs::path root;
  std::optional<bundle_test::LoopbackHost> server;
  std::optional<qb::BundleCache> cache;

  explicit World(Shape s) : shape(s) {
    std::string t = (fs::temp_directory_path() / "quibel-bench-XXXXXX").string();
    root = ::mkdtemp(t.data());
    std::string bytes(file_size(), '\0');
    for (int i = 0; i < shape.files; ++i) {
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      const fs::path p = root / "src" / file_path(i);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << bytes;
    }
    server.emplace(root / "src");
    cache.emplace(*qb::BundleCache::open(root / "cache"));
    sync_into(*cache, manifest_url(), std::nullopt);
    if (auto lease = qb::StagingLease::take(cache->staging_for("1"))) (void)cache->promote_staged(*lease);
    (void)cache->set_current("1");
    std::ofstream(root / "src" / file_path(0), std::ios::binary) << "changed";
    (void)server->host().reload("2");
  }
  ~World() {
    server.reset();
    fs::remove_all(root);
  }
  std::size_t file_size() const { return (shape.mebibytes << 20) / static_cast<std::size_t>(shape.files); }
  std::int64_t total_bytes() const { return static_cast<std::int64_t>(file_size()) * shape.files; }
  std::string manifest_url() const { return server->manifest_url(); }

  // Empties the staging folder, untimed, so the next sync builds afresh.
  void clear_staging(benchmark::State& state) {
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(cache->root() / "staging")) fs::remove_all(e.path());
    state.ResumeTiming();
  }
};

World& world(const Shape& shape) {
  static std::unique_ptr<World> w;
  if (!w || w->shape.files != shape.files || w->shape.mebibytes != shape.mebibytes) {
    w.reset();
    w = std::make_unique<World>(shape);
  }
  return *w;
}

void plain_curl(benchmark::State& state, Shape shape) {
  World& w = world(shape);
  const fs::path out = w.root / "plain";
  const fs::path config = w.root / "curl.cfg";
  {
    std::ofstream cfg(config);
    const std::string base = "http://127.0.0.1:" + std::to_string(w.server->port()) + "/b/";
    for (int i = 0; i < w.shape.files; ++i)
      cfg << "url = \"" << base << file_path(i) << "\"\noutput = \"" << (out / file_path(i)).string() << "\"\n";
  }
  const std::string cmd = "curl -s --fail --parallel --parallel-max 8 --create-dirs -K " + config.string() + " 2>/dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * w.total_bytes());
}

void cold_sync(benchmark::State& state, Shape shape) {
  World& w = world(shape);
  for (auto _ : state) {
    w.clear_staging(state);
    sync_into(*w.cache, w.manifest_url(), std::nullopt);
  }
  state.SetBytesProcessed(state.iterations() * w.total_bytes());
}

void resync(benchmark::State& state, Shape shape) {
  World& w = world(shape);
  for (auto _ : state) {
    w.clear_staging(state);
    sync_into(*w.cache, w.manifest_url(), w.cache->version_dir("1"));
  }
}

// What a re-sync costs at least: reading and hashing every file it takes over, file 0 being the one
// that changed, on the pool's threads as the re-sync does.
void hash_reused(benchmark::State& state, Shape shape) {
  World& w = world(shape);
  std::vector<std::string> paths;
  for (int i = 1; i < w.shape.files; ++i) paths.push_back((w.cache->version_dir("1") / file_path(i)).string());
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    qb::parallel_for(paths.size(), [&](std::size_t i) {
      const quibel::support::UniqueFd fd(::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd || !qb::hash_stream(fd.get())) failed = true;
    });
    if (failed) state.SkipWithError("hashing failed");
  }
  state.SetBytesProcessed(state.iterations() * (w.total_bytes() - static_cast<std::int64_t>(w.file_size())));
}

// The re-sync as the first of a new process after the one that built version 1: this program again,
// which prints the nanoseconds its sync took.
void resync_new_process(benchmark::State& state, Shape shape) {
  World& w = world(shape);
  for (auto _ : state) {
    for (const auto& e : fs::directory_iterator(w.cache->root() / "staging")) fs::remove_all(e.path());
    int out[2];
    if (::pipe(out) != 0) return state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string root = w.cache->root().string(), url = w.manifest_url();
    std::string flag = "--resync-child";
    char* argv[] = {self_exe.data(), flag.data(), root.data(), url.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self_exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return state.SkipWithError("the re-sync child failed");
    state.SetIterationTime(static_cast<double>(std::strtoll(text.c_str(), nullptr, 10)) / 1e9);
  }
}

int resync_child(const char* root, const char* url) {
  try {
    auto cache = qb::BundleCache::open(root);
    if (!cache) throw std::runtime_error(cache.error().message);
    std::printf("%lld\n", static_cast<long long>(sync_into(*cache, url, cache->version_dir("1"))));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "re-sync child: %s\n", e.what());
    return 1;
  }
}

std::vector<host::SchemeRequest> requests_for(const World& w) {
  std::vector<host::SchemeRequest> requests;
  for (int i = 0; i < w.shape.files; ++i) {
    const std::string path = "/" + file_path(i);
    requests.push_back({"GET", "app://localhost" + path, path, {}, {}});
  }
  return requests;
}

void serve(benchmark::State& state, Shape shape) {
  World& w = world(shape);
  qb::ProtocolState protocol(*w.cache);
  const auto requests = requests_for(w);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = qb::serve(protocol, requests[i++ % requests.size()]);
    if (r.status != 200) state.SkipWithError("serve failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// What serving a file costs at least: open, fstat and close of it by its full path.
void serve_floor(benchmark::State& state, Shape shape) {
  World& w = world(shape);
  std::vector<std::string> paths;
  for (int i = 0; i < w.shape.files; ++i) paths.push_back((w.cache->version_dir("1") / file_path(i)).string());
  std::size_t i = 0;
  for (auto _ : state) {
    const int fd = ::open(paths[i++ % paths.size()].c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(st);
    ::close(fd);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void register_shape(const Shape& s, double sync_seconds, std::vector<bench::Pair>& pairs) {
  const std::string n = "/" + s.name();
  auto sync = [&](const std::string& name, void (*fn)(benchmark::State&, Shape)) {
    return benchmark::RegisterBenchmark(name.c_str(), fn, s)->Unit(benchmark::kMillisecond)->MinTime(sync_seconds);
  };
  sync("PlainCurlParallel" + n, plain_curl)->UseRealTime();
  sync("ColdSync" + n, cold_sync)->UseRealTime();
  sync("Resync" + n, resync)->UseRealTime();
  sync("ResyncNewProcess" + n, resync_new_process)->UseManualTime();
  sync("HashReused" + n, hash_reused)->UseRealTime();
  pairs.push_back({"ColdSync" + n, "PlainCurlParallel" + n});
  pairs.push_back({"Resync" + n, "HashReused" + n});
  pairs.push_back({"ResyncNewProcess" + n, "HashReused" + n});
  if (s.files == 2000 && s.mebibytes == 50) {
    benchmark::RegisterBenchmark(("Serve" + n).c_str(), serve, s)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ServeFloor" + n).c_str(), serve_floor, s)->Unit(benchmark::kMicrosecond);
    pairs.push_back({"Serve" + n, "ServeFloor" + n});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--resync-child") == 0) return resync_child(argv[2], argv[3]);
  self_exe = fs::read_symlink("/proc/self/exe").string();
  // One shape per run: the repetitions of its benchmarks are interleaved, and its files made once.
  Shape shape{2000, 50};
  if (argc > 1 && argv[1][0] != '-') {
    const std::string wanted = argv[1];
    bool known = false;
    for (const Shape& s : {Shape{2000, 50}, Shape{20000, 50}, Shape{2000, 500}})
      if (s.name() == wanted) shape = s, known = true;
    if (!known) {
      std::fprintf(stderr, "unknown shape %s: 2000x50, 20000x50 or 2000x500\n", wanted.c_str());
      return 2;
    }
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  std::vector<bench::Pair> pairs;
  register_shape(shape, shape.files == 2000 && shape.mebibytes == 50 ? 1 : 2, pairs);
  return bench::run_side_by_side(argc, argv, pairs, 7);
}
