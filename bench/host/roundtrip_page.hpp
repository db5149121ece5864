// The page both round-trip programs load: it times K calls in sequence, then K calls in flight at
// once, with performance.now(), and reports the mean per call in milliseconds.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

constexpr int kDefaultCalls = 2000;

// The number of calls from the first argument, or the default.
inline int calls_from_args(int argc, char** argv) {
  int k = argc > 1 ? std::atoi(argv[1]) : 0;
  return k > 0 ? k : kDefaultCalls;
}

// `call` is a JS function expression returning the promise of one round trip; `report` one that hands
// {sequential_ms, concurrent_ms}, or {error} when a call failed, to native code.
inline std::string roundtrip_page(std::string_view call, std::string_view report, int calls) {
  std::string page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>round trip</title></head><body><script>
(async function () {
  var call = )";
  page += call;
  page += ";\n  var report = ";
  page += report;
  page += ";\n  var k = " + std::to_string(calls) + ";";
  page += R"(
  try {
    // Warm-up: the first calls pay for compiling both sides' paths.
    for (var i = 0; i < 100; ++i) await call();
    var t0 = performance.now();
    for (var i = 0; i < k; ++i) await call();
    var sequential = (performance.now() - t0) / k;
    var pending = [];
    t0 = performance.now();
    for (var i = 0; i < k; ++i) pending.push(call());
    await Promise.all(pending);
    var concurrent = (performance.now() - t0) / k;
    report({ sequential_ms: sequential, concurrent_ms: concurrent });
  } catch (e) {
    report({ error: String(e) });
  }
})();
</script></body></html>)";
  return page;
}

// One line on standard output, read by run.sh; a figure missing from the page's report prints as -1,
// and a failed call's error goes to standard error.
inline void print_roundtrip(const nlohmann::json& result, int calls) {
  auto ms = [&result](const char* key) {
    auto it = result.is_object() ? result.find(key) : result.end();
    return it != result.end() && it->is_number() ? it->get<double>() : -1.0;
  };
  if (result.is_object() && result.contains("error")) std::fprintf(stderr, "the page's call failed: %s\n", result["error"].dump().c_str());
  std::printf("calls=%d sequential_ms=%.4f concurrent_ms=%.4f\n", calls, ms("sequential_ms"), ms("concurrent_ms"));
  std::fflush(stdout);
}

}  // namespace bench
