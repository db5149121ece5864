// Bundle delivery speed: a cold sync of a 2,000-file, 50 MB bundle from the loopback bundle host next
// to a plain `curl --parallel` of the same files, a re-sync after one file changed, and `serve`.
// Clearing what the previous round left is not timed. Targets: cold sync within 1.3 times the plain
// download, the re-sync under a tenth of the cold sync, `serve` at least 20,000 requests a second.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>

#include "bundle/cache.hpp"
#include "bundle/download.hpp"
#include "bundle/protocol.hpp"
#include "unit/bundle/loopback_host.hpp"

namespace fs = std::filesystem;
namespace qb = quibel::bundle;

namespace {

constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 25 * 1024 * 1024 / 1000;  // 2,000 x 26,214 B = 50 MiB

struct World {
  fs::path root;
  std::optional<bundle_test::LoopbackHost> server;
  std::optional<qb::BundleCache> cache;

  World() {
    std::string t = (fs::temp_directory_path() / "quibel-bench-XXXXXX").string();
    root = ::mkdtemp(t.data());
    std::string bytes(kFileSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      const fs::path p = root / "src" / ("dir" + std::to_string(i % 20)) / ("file" + std::to_string(i) + ".js");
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
};

World& world() {
  static World w;
  return w;
}

void BM_ColdSync(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.clear_staging(state);
    w.sync(std::nullopt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileSize));
}

void BM_PlainCurlParallel(benchmark::State& state) {
  World& w = world();
  const fs::path out = w.root / "plain";
  const fs::path config = w.root / "curl.cfg";
  {
    std::ofstream cfg(config);
    const std::string base = "http://127.0.0.1:" + std::to_string(w.server->port()) + "/b/";
    for (const auto& e : fs::recursive_directory_iterator(w.root / "src")) {
      if (!e.is_regular_file()) continue;
      const std::string rel = e.path().lexically_relative(w.root / "src").generic_string();
      cfg << "url = \"" << base << rel << "\"\noutput = \"" << (out / rel).string() << "\"\n";
    }
  }
  const std::string cmd = "curl -s --fail --parallel --parallel-max 8 --create-dirs -K " + config.string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileSize));
}

void BM_ResyncOneFileChanged(benchmark::State& state) {
  World& w = world();
  if (!fs::exists(w.cache->version_dir("1"))) {
    w.sync(std::nullopt);
    (void)w.cache->promote_staged("1");
    (void)w.cache->set_current("1");
    std::ofstream(w.root / "src/dir0/file0.js", std::ios::binary) << "changed";
    (void)w.host().reload("2");
  }
  for (auto _ : state) {
    w.clear_staging(state);
    w.sync(w.cache->version_dir("1"));
  }
}

void BM_Serve(benchmark::State& state) {
  World& w = world();
  if (!fs::exists(w.cache->version_dir("1"))) {
    w.sync(std::nullopt);
    (void)w.cache->promote_staged("1");
  }
  (void)w.cache->set_current("1");
  qb::ProtocolState protocol(*w.cache);
  std::vector<host::SchemeRequest> requests;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "/dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".js";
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

}  // namespace

BENCHMARK(BM_PlainCurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ColdSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ResyncOneFileChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_Serve)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
