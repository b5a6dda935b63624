// The institution store on file systems unlike the local disk of a developer's machine, played in this one
// test program by taking the place of the system's lock and stat calls:
// - a network file system whose client turns a whole-file lock into a byte-range lock over the file, which
//   an exclusive lock can only be when the descriptor is open for writing;
// - one that keeps no locks at all, where every lock fails with ENOLCK or EOPNOTSUPP;
// - one whose clock ticks in whole seconds, where a file rewritten within one tick at the same size keeps
//   its stamp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "files/file_io.h"
#include "holding_child.h"
#include "main/records.h"
#include "main/store.h"
#include "temp_dir.h"

namespace {

enum class Locks { kernel, byte_range, none };
std::atomic<Locks> g_locks{Locks::kernel};
std::atomic<int> g_lock_error{ENOLCK};
std::atomic<bool> g_whole_seconds{false};

void to_whole_seconds(struct stat* info) {
  if (!g_whole_seconds) return;
  info->st_mtim.tv_nsec = 0;
  info->st_ctim.tv_nsec = 0;
}

}  // namespace

// The program's calls land here rather than in the C library: the test program's own definitions come
// first. Each passes the call on to the kernel unless the test has put another file system in place.
extern "C" int flock(int fd, int operation) noexcept {
  switch (g_locks.load()) {
    case Locks::kernel:
      return static_cast<int>(::syscall(SYS_flock, fd, operation));
    case Locks::byte_range: {
      struct ::flock range {};
      range.l_type = (operation & LOCK_UN) != 0 ? F_UNLCK : (operation & LOCK_EX) != 0 ? F_WRLCK : F_RDLCK;
      range.l_whence = SEEK_SET;
      // Open-file-description locks belong to the descriptor as flock's do, not to the process.
      if (::fcntl(fd, (operation & LOCK_NB) != 0 ? F_OFD_SETLK : F_OFD_SETLKW, &range) == 0) return 0;
      if (errno == EAGAIN || errno == EACCES) errno = EWOULDBLOCK;
      return -1;
    }
    case Locks::none:
      errno = g_lock_error.load();
      return -1;
  }
  return -1;
}

extern "C" int stat(const char* __restrict path, struct stat* __restrict info) noexcept {
  const int result = ::fstatat(AT_FDCWD, path, info, 0);
  if (result == 0) to_whole_seconds(info);
  return result;
}

extern "C" int fstat(int fd, struct stat* info) noexcept {
  const int result = ::fstatat(fd, "", info, AT_EMPTY_PATH);
  if (result == 0) to_whole_seconds(info);
  return result;
}

namespace {

using protocol::Profile;
using protocol::Uuid;
using Result = std::expected<void, std::string>;

Profile profile(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", n);
  return Profile{
      .id = *Uuid::parse(id),
      .server = *url::Url::parse("https://s" + std::to_string(n) + ".example/"),
      .name = "Institution " + std::to_string(n),
      .accent = "#123456",
      .logo = std::nullopt,
      .managed = false,
  };
}

Result save(Store& store, int n) {
  return store.change([n](Profiles& p) { return record_saved_profile(p, std::nullopt, profile(n), profile(n).id); });
}

std::string listing(std::initializer_list<int> saved) {
  Profiles profiles;
  for (int n : saved) profiles.institutions.push_back(profile(n));
  profiles.last = profile(*(saved.end() - 1)).id;
  return to_json(profiles);
}

class FileSystems : public ::testing::Test {
 protected:
  ~FileSystems() override {
    g_locks = Locks::kernel;
    g_whole_seconds = false;
  }
  std::filesystem::path data_dir() const { return m_tmp / "data"; }
  std::unique_ptr<Store> load() const {
    auto store = store_detail::load(data_dir(), m_tmp / "managed.json");
    if (!store) ADD_FAILURE() << store.error();
    return store ? std::move(*store) : nullptr;
  }

  test_support::TempDir m_tmp;
};

// Where the client emulates the lock with a byte-range lock, as NFS does, a change of another copy still
// keeps this one waiting: the list's lock is taken through a descriptor open for writing, without which
// the exclusive lock fails and both copies would go on unlocked.
TEST_F(FileSystems, OnANetworkFileSystemAChangeOfAnotherCopyStillHoldsTheLock) {
  g_locks = Locks::byte_range;
  auto store = load();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(save(*store, 1));

  test_support::HoldingChild other([dir = data_dir(), managed = m_tmp / "managed.json"](const auto& held) {
    auto copy = store_detail::load(dir, managed);
    if (!copy) return;
    (void)(*copy)->change([&](Profiles& p) -> Result {
      p.institutions.push_back(profile(7));
      held("changing");
      return {};
    });
  });
  ASSERT_EQ(other.held(), "changing");
  auto busy = save(*store, 2);
  ASSERT_FALSE(busy) << "this copy changed the list while another copy held its lock";
  EXPECT_EQ(busy.error(), kListBusy);
  other.release();
  ASSERT_TRUE(save(*store, 2));
  EXPECT_EQ(m_tmp.read("data/institutions.json"), listing({1, 7, 2}));
}

// Where the file system keeps no locks, one copy works as anywhere else.
TEST_F(FileSystems, WithoutLocksOneCopyWorks) {
  for (int error : {ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(file_io::os_error_text(error));
    std::filesystem::remove_all(data_dir());
    g_locks = Locks::none;
    g_lock_error = error;
    auto store = load();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(save(*store, 1));
    ASSERT_TRUE(save(*store, 2));
    ASSERT_TRUE(store->remove(profile(1).id));
    ASSERT_TRUE(save(*store, 3));
    const std::string expected = listing({2, 3});
    EXPECT_EQ(m_tmp.read("data/institutions.json"), expected);
    EXPECT_EQ(to_json(*store->snapshot()), expected);
    g_locks = Locks::kernel;
    auto restarted = load();
    ASSERT_NE(restarted, nullptr);
    EXPECT_EQ(to_json(*restarted->snapshot()), expected);
  }
}

// On a file system whose clock ticks in whole seconds, a list rewritten within one tick at the same size,
// in place, keeps its stamp; a change still applies to what the file holds, not to what this copy read.
TEST_F(FileSystems, AChangeAppliesToTheFileEvenWhenItsStampDidNotChange) {
  g_whole_seconds = true;
  auto store = load();
  ASSERT_NE(store, nullptr);
  // A tick may end between the two writes; the next try then falls within one.
  bool same_stamp = false;
  for (int attempt = 0; attempt < 5 && !same_stamp; ++attempt) {
    ASSERT_TRUE(store->change([](Profiles& p) -> Result {
      p = Profiles{{profile(1)}, profile(1).id};
      return {};
    }));
    const auto written = file_io::stamp_of(data_dir() / "institutions.json");
    // Another program writes a list of the same length into the same file.
    const std::string other = listing({2});
    ASSERT_EQ(other.size(), m_tmp.read("data/institutions.json")->size());
    {
      file_io::OpenFile file(::open((data_dir() / "institutions.json").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      ASSERT_TRUE(file);
      ASSERT_EQ(::write(file.get(), other.data(), other.size()), static_cast<ssize_t>(other.size()));
    }
    same_stamp = file_io::stamp_of(data_dir() / "institutions.json") == written;
  }
  ASSERT_TRUE(same_stamp) << "no rewrite fell within one tick of the clock";
  ASSERT_TRUE(save(*store, 3));
  EXPECT_EQ(m_tmp.read("data/institutions.json"), listing({2, 3}))
      << "the change was made to the list this copy had read, not to the file";
}

}  // namespace
