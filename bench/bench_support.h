// What the institution benchmarks share: lists of institutions of a realistic shape, a scratch
// directory under /tmp, and a console reporter that prints every timing as a multiple of its
// reference from the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "main/records.h"
#include "protocol/profile.h"
#include "protocol/uuid.h"

namespace bench {

// A logo as the verification stores it: a PNG data URL. Twenty kilobytes is a typical
// institution mark; the largest allowed is several times that.
inline constexpr std::size_t kLogoBytes = 20 * 1024;

// Whether the institutions of a list carry logos. With logos the bytes are mostly long strings;
// without, they are mostly the structure of many small records.
enum class Logos { every_fourth, none };

inline protocol::Uuid institution_id(std::uint64_t index, std::uint8_t tag = 0x0a) {
  protocol::Uuid id;
  id.bytes[0] = tag;
  id.bytes[6] = 0x40;  // version 4
  id.bytes[8] = 0x80;  // RFC 4122 variant
  for (int i = 0; i < 7; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return id;
}

inline std::string institution_server(std::uint64_t index) {
  return "https://portal" + std::to_string(index) + ".example.edu/";
}

inline std::string logo_data_url(std::uint64_t seed) {
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string url = "data:image/png;base64,iVBORw0KGgo";
  std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  while (url.size() < kLogoBytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    url.push_back(kBase64[(state >> 33) % 64]);
  }
  return url;
}

inline protocol::Profile institution(std::uint64_t index, Logos logos) {
  return protocol::Profile{
      .id = institution_id(index),
      .server = *url::Url::parse(institution_server(index)),
      .name = "Institution " + std::to_string(index) + " (Fakult\xC3\xA4t f\xC3\xBCr \"Informatik\")",
      .accent = "#3a6ea5",
      .logo = logos == Logos::every_fourth && index % 4 == 0
                  ? std::optional<std::string>(logo_data_url(index))
                  : std::nullopt,
      .managed = false,
  };
}

// `count` institutions; with logos, the first one and every fourth after it carry one, so even a
// list of one holds a logo.
inline Profiles institutions(std::size_t count, Logos logos = Logos::every_fourth) {
  Profiles profiles;
  profiles.institutions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) profiles.institutions.push_back(institution(i, logos));
  return profiles;
}

// A fresh directory under /tmp, removed with its content when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string name = "/tmp/halvix-bench-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    m_path = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  void write(const std::filesystem::path& name, std::string_view bytes) const {
    std::ofstream out(m_path / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (m_path / name).c_str());
      std::abort();
    }
  }

 private:
  std::filesystem::path m_path;
};

// The console output, followed by a table of each measured benchmark's time divided by the time of
// its reference. Runs are named without their settings. A pair is given by two name prefixes; the rest of the names (the arguments) must
// match, so "BM_Change/noop/100" is divided by "BM_RawWrite/noop/100".
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Pair {
    std::string measured;
    std::string reference;
    std::string title;
  };
  using Times = std::map<std::string, double>;

  explicit RatioReporter(std::vector<Pair> pairs, std::function<void(const Times&)> epilogue = {})
      : m_pairs(std::move(pairs)), m_epilogue(std::move(epilogue)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const std::string name = short_name(run.benchmark_name());
      m_order.push_back(name);
      m_times[name] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Pair& pair : m_pairs) {
      std::printf("\n%s:\n", pair.title.c_str());
      for (const std::string& name : m_order) {
        if (name.rfind(pair.measured, 0) != 0) continue;
        const std::string rest = name.substr(pair.measured.size());
        auto reference = m_times.find(pair.reference + rest);
        if (reference == m_times.end() || reference->second <= 0) continue;
        std::printf("  %-32s %9.2f\n", name.c_str(), m_times[name] / reference->second);
      }
    }
    if (m_epilogue) m_epilogue(m_times);
  }

 private:
  // The name without the run settings ("/min_time:0.200", "/real_time"), so that the tables and
  // the epilogue can name a run by its function, capture and arguments alone.
  static std::string short_name(std::string name) {
    for (std::string_view setting : {"/min_time:", "/real_time"}) {
      const std::size_t at = name.find(setting);
      if (at == std::string::npos) continue;
      const std::size_t end = name.find('/', at + 1);
      name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return name;
  }

  std::vector<Pair> m_pairs;
  std::function<void(const Times&)> m_epilogue;
  std::vector<std::string> m_order;
  Times m_times;
};

inline int run(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
