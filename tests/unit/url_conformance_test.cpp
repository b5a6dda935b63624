// Runs the web-platform-tests URL data files against url::Url.
//
// Options (read before GoogleTest sees the command line):
//   --urltestdata=PATH   parser cases (default: tests/data/wpt-url/urltestdata.json)
//   --toascii=PATH       host cases (default: tests/data/wpt-url/toascii.json)
//   --idnatest=PATH      UTS #46 cases (default: tests/data/wpt-url/IdnaTestV2.json)
//   --percent-encoding=PATH  percent-encoding cases (default: tests/data/wpt-url/percent-encoding.json)
// For each file it prints a line naming the file and then one line "N passed, M failed", followed by
// the known failures (see kNewerIdnaData) with their reasons. Any other argument than these and
// GoogleTest's own is refused with a message; --help lists them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

#include "url/url.h"

namespace {

std::string g_urltestdata = HALVIX_SOURCE_DIR "/tests/data/wpt-url/urltestdata.json";
std::string g_toascii = HALVIX_SOURCE_DIR "/tests/data/wpt-url/toascii.json";
std::string g_idnatest = HALVIX_SOURCE_DIR "/tests/data/wpt-url/IdnaTestV2.json";
std::string g_percent_encoding = HALVIX_SOURCE_DIR "/tests/data/wpt-url/percent-encoding.json";

// Debian 12's ICU 72 carries the IDNA mapping data of Unicode 15.0. The data files were generated
// from a newer Unicode version, in which the code points below changed their UTS #46 status, so a
// host case whose input holds one of them cannot pass here. Every other case must pass.
struct NewerIdnaData {
  char32_t first;
  char32_t last;
  const char* reason;
};
constexpr NewerIdnaData kNewerIdnaData[] = {
    {0x04C0, 0x04C0, "CYRILLIC LETTER PALOCHKA: disallowed before, now mapped to U+04CF"},
    {0x10A0, 0x10C5, "Georgian capital letters: disallowed before, now mapped to small letters"},
    {0x10C7, 0x10C7, "Georgian capital letter YN: disallowed before, now mapped"},
    {0x10CD, 0x10CD, "Georgian capital letter AEN: disallowed before, now mapped"},
    {0x115F, 0x1160, "Hangul fillers: disallowed before, now ignored"},
    {0x3164, 0x3164, "Hangul filler: disallowed before, now ignored"},
    {0xFFA0, 0xFFA0, "halfwidth Hangul filler: disallowed before, now ignored"},
    {0x17B4, 0x17B5, "Khmer inherent vowels: disallowed before, now ignored"},
    {0x180E, 0x180E, "MONGOLIAN VOWEL SEPARATOR: disallowed before, now ignored"},
    {0x206A, 0x206F, "deprecated format characters: disallowed before, now ignored"},
    {0x1D173, 0x1D17A, "musical symbol format characters: disallowed before, now ignored"},
    {0x1E9E, 0x1E9E, "LATIN CAPITAL LETTER SHARP S: mapped to \"ss\" before, now to U+00DF"},
    {0x2132, 0x2132, "TURNED CAPITAL F: disallowed before, now mapped to U+214E"},
    {0x2183, 0x2183, "ROMAN NUMERAL REVERSED ONE HUNDRED: disallowed before, now mapped to U+2184"},
    {0x2F868, 0x2F868, "CJK compatibility ideograph: decomposition corrected"},
    {0x2F874, 0x2F874, "CJK compatibility ideograph: decomposition corrected"},
    {0x2F91F, 0x2F91F, "CJK compatibility ideograph: decomposition corrected"},
    {0x2F95F, 0x2F95F, "CJK compatibility ideograph: decomposition corrected"},
    {0x2F9BF, 0x2F9BF, "CJK compatibility ideograph: decomposition corrected"},
    {0x323B0, 0x3347F, "CJK Unified Ideographs Extension J: unassigned in Unicode 15.0"},
};

// The reason a case cannot pass with ICU 72, or nullptr.
const char* newer_idna_data_reason(const std::string& input) {
  std::size_t i = 0;
  while (i < input.size()) {
    auto lead = static_cast<unsigned char>(input[i]);
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length && i + k < input.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(input[i + k]) & 0x3F);
    }
    for (const NewerIdnaData& entry : kNewerIdnaData) {
      if (c >= entry.first && c <= entry.last) return entry.reason;
    }
    i += static_cast<std::size_t>(length);
  }
  return nullptr;
}

// The data files are written for JavaScript, whose strings may hold unpaired surrogates; the URL
// API sees them as U+FFFD (a USVString). JSON readers refuse such escapes, so they are rewritten
// to that replacement before parsing.
std::string replace_lone_surrogates(const std::string& text) {
  auto escape_at = [&](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    long unit = escape_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long next = escape_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 11;
      } else {
        out += "\\ufffd";
        i += 5;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
    } else {
      out.append(text, i, 2);  // any other escape, including an escaped backslash
      ++i;
    }
  }
  return out;
}

std::optional<nlohmann::json> load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto data = nlohmann::json::parse(replace_lone_surrogates(text), nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded()) return std::nullopt;
  return data;
}

std::string with_prefix(const std::optional<std::string>& part, const char* prefix) {
  return part && !part->empty() ? prefix + *part : std::string();
}

// The URL's components in the form of the data files (the URL API's getters).
std::vector<std::pair<std::string, std::string>> components(const url::Url& u) {
  std::string port = u.port() ? std::to_string(*u.port()) : std::string();
  return {
      {"href", u.href()},
      {"protocol", u.scheme() + ":"},
      {"username", u.username()},
      {"password", u.password()},
      {"host", u.host() + (port.empty() ? "" : ":" + port)},
      {"hostname", u.host()},
      {"port", port},
      {"pathname", u.path()},
      {"search", with_prefix(u.query(), "?")},
      {"hash", with_prefix(u.fragment(), "#")},
      {"origin", u.origin().serialize()},
  };
}

struct Tally {
  int passed = 0;
  int failed = 0;
  std::vector<std::string> unexpected;  // failures outside the known list, described
  std::vector<std::string> known;       // failures that cannot pass here, with their reasons
};

void report(const std::string& path, const Tally& tally) {
  std::cout << path << "\n" << tally.passed << " passed, " << tally.failed << " failed" << std::endl;
  if (tally.known.empty()) return;
  std::cout << tally.known.size() << " of the failures are known: the input holds a code point whose IDNA "
            << "mapping changed after Unicode " << U_UNICODE_VERSION << ", the version of this ICU; they do "
            << "not fail the test" << std::endl;
  for (const std::string& line : tally.known) std::cout << "  known failure: " << line << "\n";
}

// Checks one urltestdata.json case; returns a description of the mismatch, or "".
std::string check_url_case(const nlohmann::json& c) {
  const std::string input = c.at("input").get<std::string>();
  std::optional<url::Url> base;
  if (c.contains("base") && !c.at("base").is_null()) {
    auto parsed = url::Url::parse(c.at("base").get<std::string>());
    if (!parsed) return "base does not parse: " + parsed.error();
    base = std::move(*parsed);
  }
  auto result = url::Url::parse(input, base ? &*base : nullptr);
  if (c.value("failure", false)) {
    return result ? "parsed as " + result->href() + " but should fail" : "";
  }
  if (!result) return "failed: " + result.error();
  std::string mismatch;
  for (const auto& [name, actual] : components(*result)) {
    if (!c.contains(name)) continue;
    const std::string expected = c.at(name).get<std::string>();
    if (expected != actual) mismatch += " " + name + "=" + actual + " (expected " + expected + ")";
  }
  return mismatch;
}

// toascii.json and IdnaTestV2.json cases go through the URL parser as the host of an https URL.
std::string check_host_case(const nlohmann::json& c) {
  const std::string input = c.at("input").get<std::string>();
  auto result = url::Url::parse("https://" + input + "/x");
  if (c.at("output").is_null()) {
    return result ? "parsed with host " + result->host() + " but should fail" : "";
  }
  const std::string expected = c.at("output").get<std::string>();
  if (!result) return "failed: " + result.error();
  if (result->host() != expected) return "host " + result->host() + " (expected " + expected + ")";
  if (result->path() != "/x") return "pathname " + result->path();
  if (result->href() != "https://" + expected + "/x") return "href " + result->href();
  return "";
}

enum class Excuse { None, NewerIdnaData };

template <typename Check>
Tally run_file(const std::string& path, Excuse excuse, Check check,
               bool (*skip)(const nlohmann::json&) = nullptr) {
  Tally tally;
  auto data = load(path);
  if (!data || !data->is_array()) {
    ADD_FAILURE() << "cannot read " << path;
    return tally;
  }
  for (const auto& c : *data) {
    if (!c.is_object()) continue;  // comments
    if (skip != nullptr && skip(c)) continue;
    std::string problem = check(c);
    const std::string input = c.value("input", "");
    if (problem.empty()) {
      ++tally.passed;
      continue;
    }
    ++tally.failed;
    if (excuse == Excuse::NewerIdnaData && newer_idna_data_reason(input) != nullptr) {
      tally.known.push_back(nlohmann::json(input).dump() + ": " + newer_idna_data_reason(input));
    } else {
      std::string base = c.contains("base") && c.at("base").is_string() ? c.at("base").get<std::string>() : "";
      tally.unexpected.push_back(nlohmann::json(input).dump() +
                                 (base.empty() ? "" : " against " + nlohmann::json(base).dump()) +
                                 ": " + problem);
    }
  }
  report(path, tally);
  return tally;
}

void expect_no_unexpected(const Tally& tally) {
  for (const std::string& line : tally.unexpected) ADD_FAILURE() << line;
}

TEST(UrlConformance, UrlTestData) {
  expect_no_unexpected(run_file(g_urltestdata, Excuse::None, check_url_case));
}

TEST(UrlConformance, ToAscii) {
  expect_no_unexpected(run_file(g_toascii, Excuse::NewerIdnaData, check_host_case));
}

TEST(UrlConformance, IdnaTestV2) {
  // The empty input cannot be written as the host of a URL, and U+0000 is refused by the URL
  // parser before IDNA sees it, so those cases do not apply here.
  auto skip = [](const nlohmann::json& c) {
    const std::string input = c.at("input").get<std::string>();
    return input.empty() || input.find('\0') != std::string::npos;
  };
  expect_no_unexpected(run_file(g_idnatest, Excuse::NewerIdnaData, check_host_case, skip));
}

TEST(UrlConformance, PercentEncoding) {
  // Only the UTF-8 outputs apply: the URL parser always encodes queries as UTF-8.
  auto check = [](const nlohmann::json& c) -> std::string {
    const std::string input = c.at("input").get<std::string>();
    const std::string expected = c.at("output").at("utf-8").get<std::string>();
    auto result = url::Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    if (!result) return "failed: " + result.error();
    if (result->query() != expected) return "query " + result->query().value_or("(null)");
    return "";
  };
  expect_no_unexpected(run_file(g_percent_encoding, Excuse::None, check));
}

}  // namespace

namespace {

constexpr const char* kUsage =
    "Runs the web-platform-tests URL data against the URL parser.\n"
    "\n"
    "Data options, each optional and given at most once (default: the file of that name in\n"
    "tests/data/wpt-url/):\n"
    "  --urltestdata=PATH      parser cases (urltestdata.json)\n"
    "  --toascii=PATH          host cases (toascii.json)\n"
    "  --idnatest=PATH         UTS #46 cases (IdnaTestV2.json)\n"
    "  --percent-encoding=PATH percent-encoding cases (percent-encoding.json)\n"
    "\n"
    "A known failure is a host case whose input holds a code point whose IDNA mapping changed in a\n"
    "Unicode version newer than the one of this system's ICU; it is listed with its reason and does not\n"
    "fail the test. The list of those code points is kNewerIdnaData in tests/unit/url_conformance_test.cpp.\n"
    "Options of GoogleTest (--gtest_...) are passed on; its own help follows.\n";

constexpr const char* kGoogleTestHelp = "--help";

struct DataOption {
  std::string_view name;
  std::string* path;
  bool given = false;
};

// Reads the data options and leaves the rest to GoogleTest. A mistyped option must not let the
// default data run and pass in place of the file that was meant, so anything this program does not
// know, and any file it cannot open, ends the run with a message before a test starts.
std::expected<std::vector<char*>, std::string> read_arguments(int argc, char** argv) {
  DataOption options[] = {{"--urltestdata", &g_urltestdata},
                          {"--toascii", &g_toascii},
                          {"--idnatest", &g_idnatest},
                          {"--percent-encoding", &g_percent_encoding}};
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage << "\n";
      // GoogleTest knows only the long form; either one prints its help after the usage and runs nothing.
      rest.push_back(const_cast<char*>(kGoogleTestHelp));
      continue;
    }
    if (argument.starts_with("--gtest_")) {
      rest.push_back(argv[i]);
      continue;
    }
    const std::string_view name = argument.substr(0, argument.find('='));
    auto* option = std::ranges::find(options, name, &DataOption::name);
    if (option == std::end(options)) {
      return std::unexpected("unknown argument \"" + std::string(argument) + "\" (see --help)");
    }
    if (name.size() == argument.size()) {
      return std::unexpected(std::string(name) + " needs its file after an equals sign: " + std::string(name) +
                             "=PATH");
    }
    const std::string_view path = argument.substr(name.size() + 1);
    if (path.empty()) return std::unexpected(std::string(name) + "= names no file");
    if (option->given) return std::unexpected(std::string(name) + " is given more than once");
    if (!std::ifstream(std::string(path), std::ios::binary)) {
      return std::unexpected(std::string(name) + ": cannot read " + std::string(path) + ": " +
                             std::strerror(errno));
    }
    // A folder opens as a stream here, and reading it would fail only once its tests run.
    std::error_code error;
    if (std::filesystem::is_directory(std::string(path), error)) {
      return std::unexpected(std::string(name) + ": cannot read " + std::string(path) + ": it is a folder");
    }
    option->given = true;
    *option->path = path;
  }
  return rest;
}

}  // namespace

int main(int argc, char** argv) {
  auto rest = read_arguments(argc, argv);
  if (!rest) {
    std::cerr << argv[0] << ": " << rest.error() << "\n";
    return 2;
  }
  int rest_count = static_cast<int>(rest->size());
  rest->push_back(nullptr);
  testing::InitGoogleTest(&rest_count, rest->data());
  // GoogleTest takes out the options it knows and answers any other --gtest_ option with its help and no
  // test at all, which would end the run as passed; such an option ends it as refused instead.
  for (int i = 1; i < rest_count; ++i) {
    const std::string_view argument = (*rest)[i];
    if (argument != kGoogleTestHelp) {
      std::cerr << argv[0] << ": unknown GoogleTest option \"" << argument << "\" (see --help)\n";
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
