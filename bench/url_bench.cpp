// Parser throughput and its growth with the input's length.
//
// Every family of inputs is timed at several lengths and fitted against O(N); the reference in the
// same run is a plain copy of the same bytes into a std::string, so the printed ratio says how many
// copies of the input one parse costs. A quadratic step anywhere in the parser shows up as a ratio
// that grows with the length.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "url/url.h"

namespace {

enum Family { kPath, kDotSegments, kQuery, kUserinfo, kIdnaHost, kOpaquePath, kRelative };

std::string make_input(Family family, std::size_t n) {
  std::string s;
  switch (family) {
    case kPath:
      s = "https://example.com";
      while (s.size() < n) s += "/segment";
      break;
    case kDotSegments:
      s = "https://example.com/";
      while (s.size() < n / 2) s += "a/";
      while (s.size() < n) s += "../";
      break;
    case kQuery:
      s = "https://example.com/?";
      while (s.size() < n) s += "key=v%20a l\xC3\xA9&";
      break;
    case kUserinfo:
      s = "https://";
      while (s.size() < n) s += "u:p@";
      s += "example.com/";
      break;
    case kIdnaHost:
      s = "https://";
      while (s.size() < n) s += "b\xC3\xBC" "cher.";
      s += "example/";
      break;
    case kOpaquePath:
      s = "halvix:";
      while (s.size() < n) s += "opaque text ";
      s += "x";
      break;
    case kRelative:
      while (s.size() < n) s += "./dir/../file/";
      break;
  }
  return s;
}

const url::Url& base() {
  static const url::Url url = *url::Url::parse("https://example.com/a/b/c?q#f");
  return url;
}

void BM_Parse(benchmark::State& state, Family family) {
  const std::string input = make_input(family, static_cast<std::size_t>(state.range(0)));
  const url::Url* base_url = family == kRelative ? &base() : nullptr;
  for (auto _ : state) {
    auto result = url::Url::parse(input, base_url);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.SetComplexityN(state.range(0));
}

// The reference: copying the same bytes.
void BM_Copy(benchmark::State& state) {
  const std::string input = make_input(kPath, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy(input);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.SetComplexityN(state.range(0));
}

// Typical short URLs, as the program parses them many times per navigation.
void BM_ShortUrls(benchmark::State& state) {
  static const char* const kUrls[] = {
      "https://portal.example.edu/",
      "https://portal.example.edu/login?next=%2Fhome#top",
      "HTTPS://Example.EDU:443/a/./b/../c",
      "https://b\xC3\xBC" "cher.example/",
      "https://[2001:db8::1]:8443/x",
      "https://192.168.0.1/",
  };
  for (auto _ : state) {
    for (const char* text : kUrls) {
      auto result = url::Url::parse(text);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 6);
}

#define HALVIX_URL_FAMILY(name, family)                                                   \
  BENCHMARK_CAPTURE(BM_Parse, name, family)->RangeMultiplier(4)->Range(1 << 10, 1 << 20) \
      ->Complexity(benchmark::oN)

HALVIX_URL_FAMILY(path, kPath);
HALVIX_URL_FAMILY(dot_segments, kDotSegments);
HALVIX_URL_FAMILY(query, kQuery);
HALVIX_URL_FAMILY(userinfo, kUserinfo);
HALVIX_URL_FAMILY(idna_host, kIdnaHost);
HALVIX_URL_FAMILY(opaque_path, kOpaquePath);
HALVIX_URL_FAMILY(relative, kRelative);
BENCHMARK(BM_Copy)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_ShortUrls);

// Prints, for each family and length, the parse time as a multiple of the copy of as many bytes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      const double per_iteration = run.GetAdjustedRealTime();
      if (name.rfind("BM_Copy/", 0) == 0) {
        m_copy[name.substr(8)] = per_iteration;
      } else if (name.rfind("BM_Parse/", 0) == 0) {
        m_parse.emplace_back(name, per_iteration);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nparse time / copy time of the same length:\n");
    for (const auto& [name, time] : m_parse) {
      const std::string length = name.substr(name.rfind('/') + 1);
      auto copy = m_copy.find(length);
      if (copy == m_copy.end() || copy->second <= 0) continue;
      std::printf("  %-36s %10.1f\n", name.c_str(), time / copy->second);
    }
  }

 private:
  std::map<std::string, double> m_copy;
  std::vector<std::pair<std::string, double>> m_parse;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
