// Reading and writing "institutions.json" as the list grows.
//
// The strict reader checks every key, type and id and parses every server URL, so it does more than
// a JSON parser; what matters is that it stays linear in the bytes of the file. Each size is timed
// against nlohmann::json parsing (for the reader) and dumping (for the writer) the very same text in
// the same run. The printed ratio should not grow with the size, and the reader's time per byte
// should stay flat from the smallest to the largest file.
//
// Two shapes of list: with a 20 KB logo on every fourth institution (mostly long strings), and
// without logos (mostly the structure of many small records).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "main/records.h"

namespace {

using bench::Logos;

void BM_ReadProfiles(benchmark::State& state, Logos logos) {
  const std::string text = to_json(bench::institutions(static_cast<std::size_t>(state.range(0)), logos));
  for (auto _ : state) {
    auto profiles = read_profiles(text);
    if (!profiles) {
      state.SkipWithError(profiles.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(profiles);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

// The reference for reading: a general JSON parser over the same text.
void BM_JsonParse(benchmark::State& state, Logos logos) {
  const std::string text = to_json(bench::institutions(static_cast<std::size_t>(state.range(0)), logos));
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

void BM_ToJson(benchmark::State& state, Logos logos) {
  const Profiles profiles = bench::institutions(static_cast<std::size_t>(state.range(0)), logos);
  const std::size_t bytes = to_json(profiles).size();
  for (auto _ : state) {
    std::string text = to_json(profiles);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetComplexityN(static_cast<int64_t>(bytes));
}

// The reference for writing: a general JSON serialiser producing the same text.
void BM_JsonDump(benchmark::State& state, Logos logos) {
  const std::string text = to_json(bench::institutions(static_cast<std::size_t>(state.range(0)), logos));
  const nlohmann::json document = nlohmann::json::parse(text);
  for (auto _ : state) {
    std::string dumped = document.dump();
    benchmark::DoNotOptimize(dumped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

#define HALVIX_RECORDS(function, name, logos)                                               \
  BENCHMARK_CAPTURE(function, name, logos)->Arg(1)->Arg(100)->Arg(1000)->MinTime(0.2) \
      ->Complexity(benchmark::oN)

HALVIX_RECORDS(BM_ReadProfiles, logos, Logos::every_fourth);
HALVIX_RECORDS(BM_JsonParse, logos, Logos::every_fourth);
HALVIX_RECORDS(BM_ToJson, logos, Logos::every_fourth);
HALVIX_RECORDS(BM_JsonDump, logos, Logos::every_fourth);
HALVIX_RECORDS(BM_ReadProfiles, plain, Logos::none);
HALVIX_RECORDS(BM_JsonParse, plain, Logos::none);
HALVIX_RECORDS(BM_ToJson, plain, Logos::none);
HALVIX_RECORDS(BM_JsonDump, plain, Logos::none);

// The reader's throughput at each size, and its time per byte relative to the list of 100 of the
// same shape: close to 1 at 1000 means linear growth.
void print_linearity(const bench::RatioReporter::Times& times) {
  struct Shape {
    const char* name;
    Logos logos;
  };
  std::printf("\nread_profiles throughput, and time per byte relative to 100 institutions:\n");
  for (const Shape shape : {Shape{"logos", Logos::every_fourth}, Shape{"plain", Logos::none}}) {
    const std::string prefix = std::string("BM_ReadProfiles/") + shape.name + "/";
    auto base = times.find(prefix + "100");
    const double base_bytes = static_cast<double>(to_json(bench::institutions(100, shape.logos)).size());
    for (int count : {1, 100, 1000}) {
      const std::string name = prefix + std::to_string(count);
      auto found = times.find(name);
      if (found == times.end() || found->second <= 0) continue;
      const std::size_t bytes = to_json(bench::institutions(static_cast<std::size_t>(count), shape.logos)).size();
      // Adjusted times are in nanoseconds, so bytes per nanosecond times 1000 is megabytes per second.
      const double per_byte = found->second / static_cast<double>(bytes);
      std::printf("  %-28s %9zu bytes %9.1f MB/s", name.c_str(), bytes, 1e3 / per_byte);
      if (base != times.end() && base->second > 0) std::printf("   %6.2f", per_byte / (base->second / base_bytes));
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter(
      {
          {"BM_ReadProfiles/", "BM_JsonParse/", "read_profiles / nlohmann::json::parse of the same text"},
          {"BM_ToJson/", "BM_JsonDump/", "to_json(Profiles) / nlohmann::json::dump of the same text"},
      },
      print_linearity);
  return bench::run(argc, argv, reporter);
}
