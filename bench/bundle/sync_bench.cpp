// Bundle delivery speed, for three bundles: 2,000 files of 50 MB in all, 20,000 files of 50 MB and
// 2,000 files of 500 MB. For each, a cold sync from the loopback bundle host next to a plain
// `curl --parallel --parallel-max 8` of the same files, and a re-sync after one file changed; then
// `serve` on the 2,000-file bundle. Clearing what the previous round left is not timed.
// Targets: a cold sync within 0.35 of the plain download (0.4 for 20,000 files), a re-sync within a
// tenth of the cold sync and, for 500 MB, within 1.5 times the 50 MB re-sync; `serve` at least
// 150,000 requests a second.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "bundle/cache.hpp"
#include "bundle/download.hpp"
#include "bundle/protocol.hpp"
#include "unit/bundle/loopback_host.hpp"

namespace fs = std::filesystem;
namespace qb = quibel::bundle;

namespace {

struct Shape {
  int files;
  std::size_t mebibytes;
  bool operator==(const Shape&) const = default;
};

std::string file_path(int i) { return "dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".js"; }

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
  }
  ~World() {
    server.reset();
    fs::remove_all(root);
  }
  std::size_t file_size() const { return (shape.mebibytes << 20) / static_cast<std::size_t>(shape.files); }
  std::int64_t total_bytes() const { return static_cast<std::int64_t>(file_size()) * shape.files; }
  std::string manifest_url() const { return server->manifest_url(); }
  quibel::devserver::BundleHost& host() { return server->host(); }

  // Empties the staging folder, untimed, so the next sync builds afresh.
  void clear_staging(benchmark::State& state) {
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(cache->root() / "staging")) fs::remove_all(e.path());
    state.ResumeTiming();
  }

  // fetch_manifest and materialize_version into the staging folder.
  void sync(const std::optional<fs::path>& previous) {
    auto client = qb::build_client();
    auto manifest = qb::fetch_manifest(*client, manifest_url());
    if (!manifest) throw std::runtime_error(manifest.error().text());
    auto r = qb::materialize_version(*client, *manifest, manifest_url(), cache->staging_for(manifest->version), previous);
    if (!r) throw std::runtime_error(r.error().text());
  }

  // Version "1" complete and current, the host serving "2" with one file changed.
  void prepare_resync() {
    if (fs::exists(cache->version_dir("1"))) return;
    sync(std::nullopt);
    (void)cache->promote_staged("1");
    (void)cache->set_current("1");
    std::ofstream(root / "src" / file_path(0), std::ios::binary) << "changed";
    (void)host().reload("2");
  }
};

// One bundle at a time: the previous shape's files are removed when another is asked for.
World& world(Shape shape) {
  static std::unique_ptr<World> w;
  if (!w || !(w->shape == shape)) {
    w.reset();
    w = std::make_unique<World>(shape);
  }
  return *w;
}

Shape shape_of(const benchmark::State& state) {
  return {static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1))};
}

void BM_PlainCurlParallel(benchmark::State& state) {
  World& w = world(shape_of(state));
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

void BM_ColdSync(benchmark::State& state) {
  World& w = world(shape_of(state));
  for (auto _ : state) {
    w.clear_staging(state);
    w.sync(std::nullopt);
  }
  state.SetBytesProcessed(state.iterations() * w.total_bytes());
}

void BM_ResyncOneFileChanged(benchmark::State& state) {
  World& w = world(shape_of(state));
  w.prepare_resync();
  for (auto _ : state) {
    w.clear_staging(state);
    w.sync(w.cache->version_dir("1"));
  }
}

void BM_Serve(benchmark::State& state) {
  World& w = world(shape_of(state));
  w.prepare_resync();
  qb::ProtocolState protocol(*w.cache);
  std::vector<host::SchemeRequest> requests;
  for (int i = 0; i < w.shape.files; ++i) {
    const std::string path = "/" + file_path(i);
    requests.push_back({"GET", "app://localhost" + path, path, {}, {}});
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = qb::serve(protocol, requests[i++ % requests.size()]);
    if (r.status != 200) state.SkipWithError("serve failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void sync_cases(Shape s, double seconds) {
  const std::vector<int64_t> args{s.files, static_cast<int64_t>(s.mebibytes)};
  for (auto* bm : {benchmark::RegisterBenchmark("BM_PlainCurlParallel", BM_PlainCurlParallel),
                   benchmark::RegisterBenchmark("BM_ColdSync", BM_ColdSync)})
    bm->Args(args)->ArgNames({"files", "MiB"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(seconds);
  benchmark::RegisterBenchmark("BM_ResyncOneFileChanged", BM_ResyncOneFileChanged)
      ->Args(args)
      ->ArgNames({"files", "MiB"})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1);
}

}  // namespace

int main(int argc, char** argv) {
  sync_cases({2000, 50}, 2);
  benchmark::RegisterBenchmark("BM_Serve", BM_Serve)->Args({2000, 50})->ArgNames({"files", "MiB"})->Unit(benchmark::kMicrosecond);
  sync_cases({20000, 50}, 2);
  sync_cases({2000, 500}, 4);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
