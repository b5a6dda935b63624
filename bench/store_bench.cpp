// The institution store: what a change, a snapshot and a look-up cost as the list grows.
//
// A change copies the list, rewrites the whole file into a temporary file, syncs it and renames it
// into place, all under the store's lock. Its reference in the same run is the bare file system
// work for the same bytes: a temporary file in the same directory, one write, fsync and rename. The
// printed ratio is therefore what the store adds to the unavoidable I/O (copying the list,
// serialising it, syncing the directory after the rename). For short lists the sync dominates and
// the ratio is near 1; for long lists with logos the serialisation of megabytes shows up in it.
//
// A snapshot copies the list under the lock, then drops the user entries that IT-managed ones hide
// and appends the IT-managed ones. Its reference is a plain copy of the same list, so the ratio is
// what filtering and appending cost on top of the copy.
//
// The look-up walks the snapshot's list; its reference is the same walk that compares ids only,
// and the ratio shows the price of returning a copy of the profile found.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "main/records.h"
#include "main/store.h"

namespace {

using bench::Logos;
using protocol::Profile;

enum class Mutation { noop, append };

// Not present in the scratch directory, so the store loads without IT-managed institutions.
constexpr std::string_view kNoManagedFile = "no-managed.json";

// The institution that the append adds: one beyond the list, carrying a logo.
Profile appended_institution(std::size_t count) {
  Profile fresh = bench::institution(count, Logos::every_fourth);
  fresh.id = bench::institution_id(count, 0x99);
  if (!fresh.logo) fresh.logo = bench::logo_data_url(count);
  return fresh;
}

// The list as the file holds it after one change of the given kind.
Profiles list_after(Mutation mutation, std::size_t count) {
  Profiles profiles = bench::institutions(count);
  if (mutation == Mutation::append) {
    const Profile fresh = appended_institution(count);
    profiles.institutions.push_back(fresh);
    profiles.last = fresh.id;
  }
  return profiles;
}

void BM_Change(benchmark::State& state, Mutation mutation) {
  const auto count = static_cast<std::size_t>(state.range(0));
  bench::ScratchDir dir;
  dir.write(kInstitutionsFileName, to_json(bench::institutions(count)));
  auto store = store_detail::load(dir.path(), dir.path() / kNoManagedFile);
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  const Profile fresh = appended_institution(count);
  const std::string bytes = to_json(list_after(mutation, count));

  for (auto _ : state) {
    std::expected<void, std::string> changed;
    if (mutation == Mutation::noop) {
      changed = (*store)->change([](Profiles&) -> std::expected<void, std::string> { return {}; });
    } else {
      changed = (*store)->change([&fresh](Profiles& profiles) {
        return record_saved_profile(profiles, std::nullopt, fresh, fresh.id);
      });
    }
    if (!changed) {
      state.SkipWithError(changed.error().c_str());
      break;
    }
    if (mutation == Mutation::append) {
      // Take the entry out again so that every append starts from the same list.
      state.PauseTiming();
      auto removed = (*store)->remove(fresh.id);
      state.ResumeTiming();
      if (!removed) {
        state.SkipWithError(removed.error().c_str());
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// The reference: the same bytes through a temporary file in the same directory, fsync and rename.
bool raw_replace(const std::filesystem::path& dir, std::string_view bytes) {
  std::string temp = (dir / ".rawXXXXXX").string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  const bool ok = ::fsync(fd) == 0 && std::rename(temp.c_str(), (dir / kInstitutionsFileName).c_str()) == 0;
  ::close(fd);
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

void BM_RawWrite(benchmark::State& state, Mutation mutation) {
  const auto count = static_cast<std::size_t>(state.range(0));
  bench::ScratchDir dir;
  const std::string bytes = to_json(list_after(mutation, count));
  for (auto _ : state) {
    if (!raw_replace(dir.path(), bytes)) {
      state.SkipWithError(std::strerror(errno));
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// "managed.json" for a list of `count`: one IT-managed institution per ten user entries (at least
// one). Even ones take the id of a user entry, odd ones its server, so each hides one user entry.
std::string managed_file(std::size_t count) {
  nlohmann::json entries = nlohmann::json::array();
  const std::size_t managed = std::max<std::size_t>(1, count / 10);
  for (std::size_t j = 0; j < managed; ++j) {
    const std::size_t hidden = std::min(count - 1, j * 10);
    const bool by_id = j % 2 == 0;
    entries.push_back({
        {"id", (by_id ? bench::institution_id(hidden) : bench::institution_id(j, 0x1e)).to_string()},
        {"name", "Managed " + std::to_string(j)},
        {"server", by_id ? "https://managed" + std::to_string(j) + ".example.org"
                         : bench::institution_server(hidden)},
    });
  }
  return nlohmann::json{{"institutions", entries}}.dump();
}

void BM_Snapshot(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  bench::ScratchDir dir;
  dir.write(kInstitutionsFileName, to_json(bench::institutions(count)));
  dir.write("managed.json", managed_file(count));
  auto store = store_detail::load(dir.path(), dir.path() / "managed.json");
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    auto snapshot = (*store)->snapshot();
    benchmark::DoNotOptimize(snapshot);
    listed = snapshot ? snapshot->institutions.size() : 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
  state.counters["managed"] = static_cast<double>((*store)->managed_profiles().size());
  state.counters["listed"] = static_cast<double>(listed);
  state.SetComplexityN(state.range(0));
}

// The reference: a plain copy of the user's list, as the snapshot makes under the lock.
void BM_CopyList(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const Profiles profiles = bench::institutions(count);
  for (auto _ : state) {
    Profiles copy = profiles;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
  state.SetComplexityN(state.range(0));
}

enum class Target { last, missing };

protocol::Uuid target_id(Target target, std::size_t count) {
  return target == Target::last ? bench::institution_id(count - 1) : bench::institution_id(count, 0x77);
}

void BM_FindProfileById(benchmark::State& state, Target target) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const Profiles profiles = bench::institutions(count);
  const protocol::Uuid id = target_id(target, count);
  for (auto _ : state) {
    auto found = find_profile_by_id(profiles.institutions, id);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
  state.SetComplexityN(state.range(0));
}

// The reference: the same walk, comparing ids and copying nothing.
void BM_WalkIds(benchmark::State& state, Target target) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const Profiles profiles = bench::institutions(count);
  const protocol::Uuid id = target_id(target, count);
  for (auto _ : state) {
    auto found = std::ranges::find(profiles.institutions, id, &Profile::id);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
  state.SetComplexityN(state.range(0));
}

// Changes wait for the disk, so they are timed by the clock on the wall, in short runs.
#define HALVIX_STORE_IO(function, name, mutation) \
  BENCHMARK_CAPTURE(function, name, mutation)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(0.2)

HALVIX_STORE_IO(BM_Change, noop, Mutation::noop);
HALVIX_STORE_IO(BM_RawWrite, noop, Mutation::noop);
HALVIX_STORE_IO(BM_Change, append, Mutation::append);
HALVIX_STORE_IO(BM_RawWrite, append, Mutation::append);

BENCHMARK(BM_Snapshot)->Arg(1)->Arg(100)->Arg(1000)->MinTime(0.2)->Complexity(benchmark::oN);
BENCHMARK(BM_CopyList)->Arg(1)->Arg(100)->Arg(1000)->MinTime(0.2)->Complexity(benchmark::oN);

#define HALVIX_STORE_FIND(function, name, target) \
  BENCHMARK_CAPTURE(function, name, target)->Arg(1)->Arg(100)->Arg(1000)->MinTime(0.1)->Complexity(benchmark::oN)

HALVIX_STORE_FIND(BM_FindProfileById, last, Target::last);
HALVIX_STORE_FIND(BM_WalkIds, last, Target::last);
HALVIX_STORE_FIND(BM_FindProfileById, missing, Target::missing);
HALVIX_STORE_FIND(BM_WalkIds, missing, Target::missing);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter({
      {"BM_Change/", "BM_RawWrite/", "Store::change / temporary file + fsync + rename of the same bytes"},
      {"BM_Snapshot/", "BM_CopyList/", "Store::snapshot (with hidden entries) / plain copy of the list"},
      {"BM_FindProfileById/", "BM_WalkIds/", "find_profile_by_id / the same walk comparing ids only"},
  });
  return bench::run(argc, argv, reporter);
}
