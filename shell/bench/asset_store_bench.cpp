// Look-up plus decode of every file of the embedded store, against libbrotli decoding the same
// streams straight, into new buffers and into reused ones; prints the ratios and the sizes.
// The store hands out a new buffer per request, so fresh memory (page faults) is part of its
// cost; the reused-buffer figure shows the decoder alone.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "assets.hpp"

namespace {

const kestro::EmbeddedAssets& store() {
  static const kestro::EmbeddedAssets s = kestro::assemble_embedded_assets();
  return s;
}

struct Totals {
  std::size_t files = 0, stored = 0, unpacked = 0;
};

Totals totals() {
  Totals t;
  for (const auto& [key, stream] : store().list_assets()) {
    ++t.files;
    t.stored += stream.size();
    t.unpacked += store().lookup_asset(key).value().size();
  }
  return t;
}

void BM_LookupAndDecodeEveryFile(benchmark::State& state) {
  const auto entries = store().list_assets();
  const Totals t = totals();
  for (auto _ : state) {
    for (const auto& entry : entries) {
      auto bytes = store().lookup_asset(entry.first);
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.unpacked));
}

// Straight libbrotli on the same streams, each into a new buffer of exactly the unpacked size:
// what a look-up costs at the least, since it too hands out a new buffer every time.
void BM_BrotliStraightIntoNewBuffers(benchmark::State& state) {
  const auto entries = store().list_assets();
  std::vector<std::size_t> sizes;
  std::size_t unpacked = 0;
  for (const auto& entry : entries) {
    sizes.push_back(store().lookup_asset(entry.first).value().size());
    unpacked += sizes.back();
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::vector<std::uint8_t> out(sizes[i]);
      std::size_t size = out.size();
      const auto r =
          BrotliDecoderDecompress(entries[i].second.size(), entries[i].second.data(), &size, out.data());
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unpacked));
}

// The decoder alone: the same streams into buffers allocated once, outside the timing.
void BM_BrotliStraightIntoReusedBuffers(benchmark::State& state) {
  const auto entries = store().list_assets();
  std::vector<std::vector<std::uint8_t>> outputs;
  std::size_t unpacked = 0;
  for (const auto& entry : entries) {
    outputs.push_back(store().lookup_asset(entry.first).value());
    unpacked += outputs.back().size();
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::size_t size = outputs[i].size();
      const auto r = BrotliDecoderDecompress(entries[i].second.size(), entries[i].second.data(), &size,
                                             outputs[i].data());
      benchmark::DoNotOptimize(r);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unpacked));
}

BENCHMARK(BM_LookupAndDecodeEveryFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrotliStraightIntoNewBuffers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrotliStraightIntoReusedBuffers)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's real time per iteration (the mean, when repeated) while printing as usual.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
        times[name] = run.GetAdjustedRealTime();
        from_mean.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !from_mean.count(name)) {
        times[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::set<std::string> from_mean;
};

// The figure and its yardstick in alternating rounds, so that both see the same machine: every
// file looked up and decoded, against libbrotli decoding the same streams into new buffers.
void interleaved_figures(int rounds = 41) {
  const auto entries = store().list_assets();
  std::vector<std::size_t> sizes;
  for (const auto& entry : entries)
    sizes.push_back(store().lookup_asset(entry.first).value().size());
  using Clock = std::chrono::steady_clock;
  std::vector<double> store_us, brotli_us, ratios;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    for (const auto& entry : entries) {
      auto bytes = store().lookup_asset(entry.first);
      benchmark::DoNotOptimize(bytes);
    }
    const auto t1 = Clock::now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::vector<std::uint8_t> out(sizes[i]);
      std::size_t size = out.size();
      const auto r =
          BrotliDecoderDecompress(entries[i].second.size(), entries[i].second.data(), &size, out.data());
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out.data());
    }
    const auto t2 = Clock::now();
    if (round == 0) continue;  // warm-up
    store_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    brotli_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    ratios.push_back(store_us.back() / brotli_us.back());
  }
  const auto three = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  const auto s = three(store_us), b = three(brotli_us), r = three(ratios);
  std::printf(
      "\nasset look-up and decode of every file / raw libbrotli into new buffers, %d interleaved rounds\n",
      rounds - 1);
  std::printf("  figure     us min/median/max %10.1f %10.1f %10.1f\n", s[0], s[1], s[2]);
  std::printf("  yardstick  us min/median/max %10.1f %10.1f %10.1f\n", b[0], b[1], b[2]);
  std::printf("  ratio         min/median/max %10.2f %10.2f %10.2f\n", r[0], r[1], r[2]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  interleaved_figures();

  const Totals t = totals();
  std::printf("\nstore: %zu files, %zu bytes stored, %zu bytes unpacked (%.1f%%)\n", t.files, t.stored,
              t.unpacked,
              t.unpacked ? 100.0 * static_cast<double>(t.stored) / static_cast<double>(t.unpacked) : 0.0);
  const auto ratio = [&](const char* over, const char* label) {
    const auto a = reporter.times.find("BM_LookupAndDecodeEveryFile");
    const auto b = reporter.times.find(over);
    if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
      std::printf("look-up + decode / straight libbrotli %s: %.3f\n", label, a->second / b->second);
  };
  ratio("BM_BrotliStraightIntoNewBuffers", "into new buffers");
  ratio("BM_BrotliStraightIntoReusedBuffers", "into reused buffers");
  return 0;
}
