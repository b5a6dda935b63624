// The folders and cookie database of a browser data store are kept to their owner: made private, narrowed
// when an earlier build left them open, never widened, never reached through a link below the user's own
// folders (which may be links), and refused with the system's reason when they cannot be used.
#include "shell/gtk/store_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using shell::gtk::owners_only_database;
using shell::gtk::owners_only_folder;
using testing::HasSubstr;

const std::vector<std::string> k_store = {"io.veltrano.halvix.desktop", "web-data", "0123456789abcdef0123456789abcdef"};

// The permission bits of what is at `path` (a final link not followed), or -1 when nothing is there.
int mode(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

void set_mode(const fs::path& path, int bits) { fs::permissions(path, fs::perms(bits), fs::perm_options::replace); }

// The umask of a test, put back when it ends: what the program makes must not depend on it.
class Umask {
 public:
  explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
  ~Umask() { ::umask(m_old); }

 private:
  mode_t m_old;
};

class StoreFolders : public testing::Test {
 protected:
  fs::path base() const { return m_tmp / "data"; }
  fs::path folder(std::size_t depth) const {
    fs::path path = base();
    for (std::size_t i = 0; i <= depth; ++i) path /= k_store[i];
    return path;
  }
  fs::path store() const { return folder(k_store.size() - 1); }
  // Opens the store's folders as the program does, below its own folder.
  std::expected<shell::gtk::OpenFile, std::string> open_store() const {
    return owners_only_folder(folder(0), std::span(k_store).subspan(1));
  }
  // Starts afresh with one of the user's folders a link to `target`: at `depth` 0 the XDG folder, at 1 the
  // program's own. Gives the link.
  fs::path link_users_folder(std::size_t depth, const fs::path& target) const {
    fs::remove_all(base());
    const fs::path link = depth == 0 ? base() : folder(0);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
    return link;
  }

  test_support::TempDir m_tmp;
};

TEST_F(StoreFolders, AreMadeForTheirOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(base());
    Umask umask(mask);
    auto opened = open_store();
    ASSERT_TRUE(opened) << opened.error();
    for (std::size_t depth = 0; depth < k_store.size(); ++depth) EXPECT_EQ(mode(folder(depth)), 0700) << folder(depth);

    auto database = owners_only_database(*opened, store(), "cookies.sqlite");
    ASSERT_TRUE(database) << database.error();
    EXPECT_EQ(mode(store() / "cookies.sqlite"), 0600);
    EXPECT_EQ(fs::file_size(store() / "cookies.sqlite"), 0u) << "an empty file is an empty database";
    EXPECT_EQ(m_tmp.entries(store()), std::vector<std::string>{"cookies.sqlite"});
  }
}

// The XDG data folder and the program's own folder in it are the user's to put where they like, on
// another disk behind a symbolic link for one: the store is made through the link, which stays a link,
// and the program's own folder is narrowed to its owner wherever it is.
TEST_F(StoreFolders, TheUsersFoldersMayBeLinks) {
  struct Case {
    const char* name;
    std::size_t depth;  // which of the user's folders is a link: 0 the XDG folder, 1 the program's
  };
  const Case cases[] = {{"the XDG data folder is a link", 0}, {"the program's folder is a link", 1}};
  const fs::path disk = m_tmp / "disk";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(disk);
    fs::create_directories(disk);
    set_mode(disk, 0755);
    const fs::path link = link_users_folder(c.depth, disk);

    auto opened = open_store();
    ASSERT_TRUE(opened) << opened.error();
    auto database = owners_only_database(*opened, store(), "cookies.sqlite");
    ASSERT_TRUE(database) << database.error();
    EXPECT_TRUE(fs::is_symlink(link));
    const fs::path own = c.depth == 0 ? disk / k_store[0] : disk;
    EXPECT_EQ(mode(own), 0700) << "the program's folder was not narrowed";
    if (c.depth == 0) {
      EXPECT_EQ(mode(disk), 0755) << "the XDG folder is the user's, and stays as it is";
    }
    EXPECT_EQ(mode(own / k_store[1]), 0700);
    EXPECT_EQ(m_tmp.entries(own / k_store[1] / k_store[2]), std::vector<std::string>{"cookies.sqlite"});
  }
}

// A link of the user's that leads nowhere (a disk not mounted, a network home not reached), for the XDG data
// or cache folder or the program's own folder: the store is refused with the link named, and nothing is
// made, neither in the link's place nor where it leads.
TEST_F(StoreFolders, AUsersFolderBehindALinkThatLeadsNowhereIsRefusedAndNothingIsMade) {
  const fs::path mount = m_tmp / "mount";
  fs::create_directories(mount);
  for (std::size_t depth : {0U, 1U}) {
    SCOPED_TRACE(depth == 0 ? "the XDG folder is the link" : "the program's folder is the link");
    const fs::path link = link_users_folder(depth, mount / "disk");
    const std::vector<std::string> before = m_tmp.entries(link.parent_path());

    auto opened = open_store();
    ASSERT_FALSE(opened) << "a store was opened behind a link that leads nowhere";
    EXPECT_EQ(opened.error(), "the folder " + folder(0).string() + " cannot be reached: " + link.string() +
                                  " leads to a folder that is not there");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(m_tmp.entries(mount), std::vector<std::string>{});
    EXPECT_EQ(m_tmp.entries(link.parent_path()), before);
  }
}

// What an earlier build left open to everyone is narrowed, with everything in it kept; what its owner
// narrowed further stays so.
TEST_F(StoreFolders, WhatAnEarlierBuildLeftOpenIsNarrowedAndKept) {
  fs::create_directories(store());
  m_tmp.write(store() / "cookies.sqlite", "the cookies");
  m_tmp.write(store() / "cookies.sqlite-journal", "a journal");
  m_tmp.write(store() / "cookies.sqlite-wal", "a log");
  m_tmp.write(store() / "localstorage.sqlite", "not ours to change");
  for (std::size_t depth = 0; depth < k_store.size(); ++depth) set_mode(folder(depth), 0755);
  set_mode(folder(1), 0777);
  set_mode(store() / "cookies.sqlite", 0644);
  set_mode(store() / "cookies.sqlite-journal", 0666);
  set_mode(store() / "cookies.sqlite-wal", 0400);
  set_mode(store() / "localstorage.sqlite", 0644);

  auto opened = open_store();
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(owners_only_database(*opened, store(), "cookies.sqlite"));
  for (std::size_t depth = 0; depth < k_store.size(); ++depth) EXPECT_EQ(mode(folder(depth)), 0700) << folder(depth);
  EXPECT_EQ(mode(store() / "cookies.sqlite"), 0600);
  EXPECT_EQ(mode(store() / "cookies.sqlite-journal"), 0600);
  EXPECT_EQ(mode(store() / "cookies.sqlite-wal"), 0400);
  EXPECT_EQ(mode(store() / "localstorage.sqlite"), 0644) << "only the folders and the cookie files are the shell's";
  EXPECT_EQ(m_tmp.read(store() / "cookies.sqlite"), "the cookies");
  EXPECT_EQ(m_tmp.read(store() / "cookies.sqlite-journal"), "a journal");
  EXPECT_EQ(m_tmp.read(store() / "cookies.sqlite-wal"), "a log");
  // The base folder is the user's choice, and stays as it is.
  EXPECT_EQ(mode(base()), 0755);
}

// Whatever is in a folder's or the database's place and cannot serve is refused with a reason that names
// it, and stays exactly as it was; nothing further down is made.
TEST_F(StoreFolders, WhatCannotServeIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<fs::path()> place;  // makes the obstacle; returns its path
    std::string reason;
    bool database = false;  // the obstacle is in the database's place rather than a folder's
  };
  const Case cases[] = {
      {"a file in place of a folder",
       [this] {
         m_tmp.write(folder(1), "a file");
         return folder(1);
       },
       std::strerror(ENOTDIR)},
      {"a link in place of the folder of every store",
       [this] {
         fs::create_directories(base() / "elsewhere");
         set_mode(base() / "elsewhere", 0755);
         fs::create_directories(folder(0));
         fs::create_directory_symlink(base() / "elsewhere", folder(1));
         return folder(1);
       },
       "it is a symbolic link"},
      {"a link in place of the store's folder",
       [this] {
         fs::create_directories(base() / "elsewhere");
         set_mode(base() / "elsewhere", 0755);
         fs::create_directories(folder(1));
         fs::create_directory_symlink(base() / "elsewhere", store());
         return store();
       },
       "it is a symbolic link"},
      {"a link in place of the database",
       [this] {
         fs::create_directories(store());
         m_tmp.write(base() / "elsewhere.sqlite", "someone's");
         set_mode(base() / "elsewhere.sqlite", 0644);
         fs::create_symlink(base() / "elsewhere.sqlite", store() / "cookies.sqlite");
         return store() / "cookies.sqlite";
       },
       "it is a symbolic link", true},
      {"a named pipe in place of the database",
       [this] {
         fs::create_directories(store());
         ::mkfifo((store() / "cookies.sqlite").c_str(), 0644);
         return store() / "cookies.sqlite";
       },
       "it is not a regular file", true},
      {"a folder in place of a journal",
       [this] {
         fs::create_directories(store() / "cookies.sqlite-wal");
         set_mode(store() / "cookies.sqlite-wal", 0755);
         return store() / "cookies.sqlite-wal";
       },
       "it is not a regular file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base());
    fs::create_directories(base());
    set_mode(base(), 0755);
    const fs::path obstacle = c.place();
    struct stat before {};
    ASSERT_EQ(::lstat(obstacle.c_str(), &before), 0);
    const auto entries_before = m_tmp.entries(base());

    auto opened = open_store();
    std::expected<void, std::string> database;
    if (opened) database = owners_only_database(*opened, store(), "cookies.sqlite");
    const std::string error = !opened ? opened.error() : database ? "" : database.error();
    ASSERT_FALSE(error.empty()) << "the obstacle was accepted";
    EXPECT_EQ(!opened, !c.database) << error;
    EXPECT_THAT(error, HasSubstr(obstacle.string()));
    EXPECT_THAT(error, HasSubstr(c.reason));

    struct stat after {};
    ASSERT_EQ(::lstat(obstacle.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(mode(base() / "elsewhere"), fs::exists(base() / "elsewhere") ? 0755 : -1) << "a link was followed";
    if (fs::is_directory(base() / "elsewhere")) {
      EXPECT_EQ(m_tmp.entries(base() / "elsewhere"), std::vector<std::string>{}) << "a link was followed";
    }
    EXPECT_EQ(m_tmp.read(base() / "elsewhere.sqlite").value_or(""), fs::exists(base() / "elsewhere.sqlite") ? "someone's" : "");
    EXPECT_EQ(m_tmp.entries(base()), entries_before);
    if (!c.database && obstacle != store()) {
      EXPECT_FALSE(fs::exists(store())) << "a folder below the obstacle was made";
    }
  }
}

// The message of `owners_only_folder` for the store, or "opened" when it succeeded, found by a child process
// bound by file modes as any user is: root reads and enters any folder through two capabilities, which
// the child gives up.
std::string refusal_bound_by_file_modes(const std::function<std::expected<shell::gtk::OpenFile, std::string>()>& open) {
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    std::string answer;
    if (::syscall(SYS_capget, &header, data) != 0) {
      answer = "capget failed";
    } else {
      for (int power : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << power);
      if (::syscall(SYS_capset, &header, data) != 0) {
        answer = "capset failed";
      } else {
        auto opened = open();
        answer = opened ? "opened" : opened.error();
      }
    }
    (void)!::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char chunk[512];
  for (ssize_t got; (got = ::read(channel[0], chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(got));
  ::close(channel[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child process failed";
  return answer;
}

// A folder whose owner may not use it is reported, not opened up: the program never gives a folder more
// permissions than its owner left it.
TEST_F(StoreFolders, AFolderItsOwnerMayNotUseIsRefusedNotOpenedUp) {
  for (int bits : {0, 0500}) {
    SCOPED_TRACE(bits);
    fs::remove_all(base());
    fs::create_directories(store());
    set_mode(store(), bits);
    const std::string refusal = refusal_bound_by_file_modes([this] { return open_store(); });
    EXPECT_THAT(refusal, HasSubstr(store().string()));
    EXPECT_THAT(refusal, HasSubstr(std::strerror(EACCES)));
    EXPECT_EQ(mode(store()), bits);
    set_mode(store(), 0700);
  }
}

// Another user's folder or database in the store's place is neither used nor changed, nor is another
// user's folder that the program's own folder leads to.
TEST_F(StoreFolders, AnotherUsersFolderOrDatabaseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  struct Case {
    const char* name;
    std::function<fs::path()> place;  // makes the other user's folder or file; returns the path the message names
    std::function<fs::path()> theirs;  // what belongs to the other user
    bool database = false;
  };
  const fs::path disk = m_tmp / "disk";
  const Case cases[] = {
      {"the program's folder", [this] { return folder(0); }, [this] { return folder(0); }},
      {"the program's folder behind a link",
       [&] {
         fs::create_directories(disk);
         fs::create_directories(base());
         fs::create_directory_symlink(disk, folder(0));
         return folder(0);
       },
       [&] { return disk; }},
      {"the folder of every store", [this] { return folder(1); }, [this] { return folder(1); }},
      {"the database",
       [this] {
         m_tmp.write(store() / "cookies.sqlite", "their cookies");
         return store() / "cookies.sqlite";
       },
       [this] { return store() / "cookies.sqlite"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base());
    fs::remove_all(disk);
    const fs::path named = c.place();
    fs::create_directories(store());
    const fs::path theirs = c.theirs();
    set_mode(theirs, c.database ? 0644 : 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto opened = open_store();
    std::expected<void, std::string> made;
    if (opened) made = owners_only_database(*opened, store(), "cookies.sqlite");
    const std::string error = !opened ? opened.error() : made ? "" : made.error();
    EXPECT_THAT(error, HasSubstr(named.string()));
    EXPECT_THAT(error, HasSubstr("it belongs to another user"));
    EXPECT_EQ(mode(theirs), c.database ? 0644 : 0755);
  }
}

}  // namespace
