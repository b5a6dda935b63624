// The institution store: loading both files, snapshots, the mutations of save, connect and remove,
// and the atomic rewrite of "institutions.json" under one lock.
#include "main/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "files/file_io.h"
#include "files/temp_file.h"
#include "holding_child.h"
#include "main/records.h"
#include "protocol/address.h"
#include "temp_dir.h"

namespace {

using protocol::Profile;
using protocol::Uuid;

const Uuid kIdA = *Uuid::parse("0a000000-0000-4000-8000-000000000001");
const Uuid kIdB = *Uuid::parse("0b000000-0000-4000-8000-000000000002");
const Uuid kIdC = *Uuid::parse("0c000000-0000-4000-8000-000000000003");
const Uuid kIdD = *Uuid::parse("0d000000-0000-4000-8000-000000000004");
const Uuid kIdM1 = *Uuid::parse("1e000000-0000-4000-8000-00000000000e");
const Uuid kIdM2 = *Uuid::parse("1f000000-0000-4000-8000-00000000000f");
const Uuid kIdNew = *Uuid::parse("99000000-0000-4000-8000-000000000099");

Profile user_profile(const Uuid& id, std::string_view server, std::string name = "Institution") {
  return Profile{
      .id = id,
      .server = *url::Url::parse(server),
      .name = std::move(name),
      .accent = "#123456",
      .logo = std::nullopt,
      .managed = false,
  };
}

std::vector<Uuid> ids_of(const std::vector<Profile>& entries) {
  std::vector<Uuid> ids;
  for (const Profile& entry : entries) ids.push_back(entry.id);
  return ids;
}

std::vector<std::string> names_of(const std::vector<Profile>& entries) {
  std::vector<std::string> names;
  for (const Profile& entry : entries) names.push_back(entry.name);
  return names;
}

std::vector<std::string> temporary_files_in(const test_support::TempDir& tmp,
                                            const std::filesystem::path& sub) {
  std::vector<std::string> found;
  for (const std::string& name : tmp.entries(sub)) {
    if (name.starts_with(".tmp")) found.push_back(name);
  }
  return found;
}

// A managed.json naming each (id, name, server) in order.
std::string managed_json(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  std::string json = "{\"institutions\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [id, name, server] = entries[i];
    if (i > 0) json += ',';
    json += "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"server\":\"" + server + "\"}";
  }
  return json + "]}";
}

// Limits a process resource for the duration of one call, to make a system call fail on purpose.
class ResourceLimit {
 public:
  ResourceLimit(int resource, rlim_t soft) : m_resource(resource) {
    ::getrlimit(resource, &m_saved);
    rlimit limited = m_saved;
    limited.rlim_cur = soft;
    ::setrlimit(resource, &limited);
  }
  ~ResourceLimit() { ::setrlimit(m_resource, &m_saved); }
  ResourceLimit(const ResourceLimit&) = delete;
  ResourceLimit& operator=(const ResourceLimit&) = delete;

 private:
  int m_resource;
  rlimit m_saved{};
};

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return m_tmp / "data"; }
  std::filesystem::path managed_path() const { return m_tmp / "managed.json"; }

  void write_user_file(const Profiles& profiles) const {
    m_tmp.write("data/institutions.json", to_json(profiles));
  }
  std::optional<std::string> user_file() const { return m_tmp.read("data/institutions.json"); }

  std::unique_ptr<Store> load_ok() const {
    auto store = store_detail::load(data_dir(), managed_path());
    if (!store) {
      ADD_FAILURE() << "load failed: " << store.error();
      return nullptr;
    }
    return std::move(*store);
  }

  test_support::TempDir m_tmp;
};

// ---- Loading -------------------------------------------------------------------------------------

constexpr std::string_view kDirectory = "<a directory>";

struct LoadFailureCase {
  const char* name;
  std::optional<std::string> managed;       // content of managed.json, kDirectory, or none
  std::optional<std::string> institutions;  // content of institutions.json, kDirectory, or none
  std::function<std::string()> expected;
};

TEST_F(StoreTest, LoadFailuresEndLoadingWithTheirMessage) {
  const std::string valid_user = to_json(Profiles{{user_profile(kIdA, "https://a.example/")}, kIdA});
  const LoadFailureCase cases[] = {
      {"zero-byte managed file", "", std::nullopt, [] { return read_managed("").error(); }},
      {"managed file is a directory", std::string(kDirectory), valid_user,
       [] { return std::string("Is a directory (os error 21)"); }},
      {"managed servers differ only in host case and final slash",
       managed_json({{kIdM1.to_string(), "One", "https://School.Example"},
                     {kIdM2.to_string(), "Two", "https://school.example/"}}),
       std::nullopt, [] { return std::string(kManagedNotUnique); }},
      {"managed servers differ only in surrounding blanks",
       managed_json({{kIdM1.to_string(), "One", "https://school.example"},
                     {kIdM2.to_string(), "Two", "  https://school.example  "}}),
       std::nullopt, [] { return std::string(kManagedNotUnique); }},
      {"managed ids equal as values though written differently",
       managed_json({{kIdM1.to_string(), "One", "https://one.example"},
                     {"{1E000000-0000-4000-8000-00000000000E}", "Two", "https://two.example"}}),
       std::nullopt, [] { return std::string(kManagedNotUnique); }},
      // The institutions file would fail too; the managed file's message shows it was never read.
      {"managed address refused by the address rules",
       managed_json({{kIdM1.to_string(), "One", "http://plain.example"}}), std::string(kDirectory),
       [] { return protocol::server("http://plain.example").error(); }},
      {"institutions file is a directory", std::nullopt, std::string(kDirectory),
       [] { return std::string("Is a directory (os error 21)"); }},
      {"zero-byte institutions file", std::nullopt, "", [] { return read_profiles("").error(); }},
      {"institutions file not a Profiles", managed_json({}), "{\"institutions\":[{}]}",
       [] { return read_profiles("{\"institutions\":[{}]}").error(); }},
  };
  for (const LoadFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    const auto place = [&](const std::optional<std::string>& content, const std::filesystem::path& name) {
      if (!content) return;
      if (*content == kDirectory) {
        std::filesystem::create_directories(tmp / name / "inside");
      } else {
        tmp.write(name, *content);
      }
    };
    place(c.managed, "managed.json");
    place(c.institutions, "data/institutions.json");

    auto store = store_detail::load(tmp / "data", tmp / "managed.json");
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), c.expected());
  }
}

TEST_F(StoreTest, UnreadableFileFailsWithThePermissionText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  m_tmp.write("managed.json", managed_json({}));
  std::filesystem::permissions(managed_path(), std::filesystem::perms::none);
  auto store = store_detail::load(data_dir(), managed_path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "Permission denied (os error 13)");
}

// A pipe or a device where a file belongs must not hold start-up: opening a pipe for reading waits
// for a writer, and a device may never end. Both are refused at once, without reading.
TEST_F(StoreTest, FileThatIsNoRegularFileFailsAtOnce) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::filesystem::path where;
    std::function<int(const std::filesystem::path&)> make;  // 0 on success
  };
  const auto pipe = [](const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600); };
  const auto null_device = [](const std::filesystem::path& path) { return ::symlink("/dev/null", path.c_str()); };
  const Case cases[] = {
      {"named pipe as institutions file", "data/institutions.json", pipe},
      {"named pipe as managed file", "managed.json", pipe},
      {"link to a character device as institutions file", "data/institutions.json", null_device},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    std::filesystem::create_directories(tmp / "data");
    ASSERT_EQ(c.make(tmp / c.where), 0) << std::strerror(errno);
    auto pending = std::async(std::launch::async, [&] { return store_detail::load(tmp / "data", tmp / "managed.json"); });
    if (pending.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "loading is still waiting on the file";
      // Release the reader: a writer that opens the pipe and closes it again gives it an empty read.
      const int writer = ::open((tmp / c.where).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    auto store = pending.get();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), file_io::kNotRegularFile);
  }

  // A link to a regular file is read through.
  m_tmp.write("elsewhere.json", to_json(Profiles{{user_profile(kIdA, "https://a.example/")}, kIdA}));
  std::filesystem::create_directories(data_dir());
  ASSERT_EQ(::symlink((m_tmp / "elsewhere.json").c_str(), (data_dir() / "institutions.json").c_str()), 0);
  auto store = load_ok();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(ids_of(store->snapshot()->institutions), std::vector<Uuid>{kIdA});
}

// A file too large for memory (here a sparse one of a terabyte) fails loading with the system's
// allocation text instead of ending start-up with an exception.
TEST_F(StoreTest, FileTooLargeForMemoryFailsWithTheAllocationText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator aborts on a request this large instead of failing it";
#endif
  std::filesystem::create_directories(data_dir());
  const std::filesystem::path file = data_dir() / "institutions.json";
  m_tmp.write("data/institutions.json", "");
  if (::truncate(file.c_str(), off_t{1} << 40) != 0) GTEST_SKIP() << "no sparse terabyte file here: " << std::strerror(errno);
  // However much memory the machine would promise, this process cannot map a terabyte.
  ResourceLimit limit(RLIMIT_AS, rlim_t{64} << 30);
  auto store = store_detail::load(data_dir(), managed_path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), file_io::os_error_text(ENOMEM));
}

// A write killed between creating its temporary file and the rename leaves that file behind; loading
// removes such leftovers, and only files of exactly that name pattern.
TEST_F(StoreTest, LoadRemovesLeftoverTemporaryFilesOfTheWriteSequenceOnly) {
  const Profiles stored{{user_profile(kIdA, "https://a.example/")}, kIdA};
  write_user_file(stored);
  for (const char* leftover : {".tmpAb12Cz", ".tmp000000", ".tmpzzzzzz"}) {
    m_tmp.write(std::filesystem::path("data") / leftover, to_json(stored));
  }
  const std::vector<std::string> others = {".TMPabcdef", ".tmp12345", ".tmpABCDEFG", ".tmpab-cd1", "tmpabcdef",
                                           "x.tmpabcdef"};
  for (const std::string& other : others) m_tmp.write(std::filesystem::path("data") / other, "keep");
  // A directory and a link of the pattern are no leftovers of the write sequence; the link's target
  // outside the folder stays as well.
  std::filesystem::create_directories(data_dir() / ".tmpDir123" / "inside");
  m_tmp.write("target", "keep");
  ASSERT_EQ(::symlink((m_tmp / "target").c_str(), (data_dir() / ".tmpLink12").c_str()), 0);

  auto store = load_ok();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(to_json(*store->snapshot()), to_json(stored));

  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {".tmpDir123", ".tmpLink12", "institutions.json"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(m_tmp.entries("data"), expected);
  EXPECT_EQ(m_tmp.entries("data/.tmpDir123"), std::vector<std::string>{"inside"});
  EXPECT_EQ(m_tmp.read("target"), "keep");
  EXPECT_EQ(user_file(), to_json(stored));
}

// Another copy of the program, started from another login of the same user, may be in the middle of
// writing its list when this one starts: the temporary file it holds stays, while what ended copies left
// goes. Once that copy ends in its turn before the rename, its file is a leftover like any other.
TEST_F(StoreTest, LoadLeavesTheTemporaryFileOfARunningCopyAlone) {
  const Profiles stored{{user_profile(kIdA, "https://a.example/")}, kIdA};
  write_user_file(stored);
  test_support::HoldingChild writer([&](const auto& held) {
    auto temp = file_io::TempFile::create(data_dir());
    if (temp && temp->write_all("being written")) held(temp->path().filename().string());
  });
  ASSERT_FALSE(writer.held().empty());
  m_tmp.write("data/.tmpEnded1", "left by an ended copy");
  // Only files of this user are the program's; root can give one to another user to show that.
  m_tmp.write("data/.tmpOthers", "another user's");
  const bool others = ::chown((data_dir() / ".tmpOthers").c_str(), 4242, 4242) == 0;
  if (!others) std::filesystem::remove(data_dir() / ".tmpOthers");

  ASSERT_NE(load_ok(), nullptr);
  std::vector<std::string> expected = {writer.held(), "institutions.json"};
  if (others) expected.push_back(".tmpOthers");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(m_tmp.entries("data"), expected);
  EXPECT_EQ(m_tmp.read(std::filesystem::path("data") / writer.held()), "being written");

  writer.kill();
  ASSERT_NE(load_ok(), nullptr);
  std::erase(expected, writer.held());
  EXPECT_EQ(m_tmp.entries("data"), expected);
  EXPECT_EQ(user_file(), to_json(stored));
}

// Sets or clears the immutable attribute of a file, which keeps even root from removing it. False when
// the file system or the process's privileges do not allow it.
bool set_immutable(const std::filesystem::path& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A leftover that cannot be removed does not stop loading.
TEST_F(StoreTest, LeftoverThatCannotBeRemovedIsLeftAlone) {
  const Profiles stored{{user_profile(kIdA, "https://a.example/")}, kIdA};
  write_user_file(stored);
  m_tmp.write("data/.tmpAb12Cz", "partial");
  const std::filesystem::path leftover = data_dir() / ".tmpAb12Cz";
  // Root removes files from a folder whatever its mode, but not an immutable file; others cannot set
  // that attribute, but a folder without write permission keeps its files from them.
  const bool immutable = ::geteuid() == 0 && set_immutable(leftover, true);
  if (::geteuid() == 0 && !immutable) GTEST_SKIP() << "this file system has no immutable attribute";
  if (!immutable) {
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::replace);
  }
  auto store = load_ok();
  if (immutable) {
    set_immutable(leftover, false);
  } else {
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(to_json(*store->snapshot()), to_json(stored));
  EXPECT_EQ(m_tmp.read("data/.tmpAb12Cz"), "partial");
}

TEST_F(StoreTest, WithNeitherFileTheFirstChangeCreatesDirectoryAndFile) {
  const std::filesystem::path nested = m_tmp / "deep" / "er" / "data";
  auto loaded = store_detail::load(nested, managed_path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  Store& store = **loaded;
  EXPECT_TRUE(store.managed_profiles().empty());

  auto snapshot = store.snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->institutions.empty());
  EXPECT_FALSE(snapshot->last.has_value());
  EXPECT_FALSE(std::filesystem::exists(nested));

  ASSERT_TRUE(store.change([](Profiles&) -> std::expected<void, std::string> { return {}; }));
  EXPECT_EQ(m_tmp.read("deep/er/data/institutions.json"), "{\"institutions\":[],\"last\":null}");
  // Beside the list, only the file whose lock the copies of the program take for a change.
  EXPECT_EQ(m_tmp.entries("deep/er/data"), (std::vector<std::string>{"institutions.json", "institutions.lock"}));
  struct stat info {};
  ASSERT_EQ(::stat((nested / "institutions.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ProgramLoadReadsOnlyTheFixedManagedPath) {
  if (std::filesystem::exists(kManagedFilePath)) {
    GTEST_SKIP() << "this machine has an IT-managed file at " << kManagedFilePath;
  }
  // A managed.json beside the data would be ignored: only the fixed path counts.
  m_tmp.write("data/managed.json", "not json");
  write_user_file(Profiles{{user_profile(kIdA, "https://a.example/")}, std::nullopt});
  auto store = Store::load(data_dir());
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_TRUE((*store)->managed_profiles().empty());
  EXPECT_EQ((*store)->dir(), data_dir());
}

// ---- Snapshots -----------------------------------------------------------------------------------

TEST_F(StoreTest, SnapshotHidesUserEntriesThatManagedOnesShadowAndKeepsThemStored) {
  m_tmp.write("managed.json", managed_json({{kIdM1.to_string(), " Managed One ", " HTTPS://M1.Example "},
                                            {kIdM2.to_string(), "Managed Two", "https://m2.example"}}));
  const Profiles stored{
      {user_profile(kIdA, "https://a.example/", "A"),
       user_profile(kIdM1, "https://elsewhere.example/", "same id as M1"),
       user_profile(kIdC, "https://m2.example/", "same server as M2"),
       user_profile(kIdD, "https://d.example/", "D")},
      kIdM1};
  write_user_file(stored);
  auto store = load_ok();
  ASSERT_TRUE(store);

  auto snapshot = store->snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(ids_of(snapshot->institutions), (std::vector{kIdA, kIdD, kIdM1, kIdM2}));
  // `last` names a hidden entry and is still reported as stored.
  EXPECT_EQ(snapshot->last, kIdM1);

  const Profile& managed = snapshot->institutions[2];
  EXPECT_EQ(managed.name, " Managed One ");
  EXPECT_EQ(managed.server.href(), "https://m1.example/");
  EXPECT_EQ(managed.accent, "#426b97");
  EXPECT_FALSE(managed.logo.has_value());
  EXPECT_TRUE(managed.managed);

  // A write keeps the hidden entries in the file ...
  ASSERT_TRUE(store->change([](Profiles& p) -> std::expected<void, std::string> {
    mark_last_used(p, kIdD);
    return {};
  }));
  Profiles expected = stored;
  expected.last = kIdD;
  EXPECT_EQ(user_file(), to_json(expected));

  // ... so they show again once the IT department stops listing their institutions.
  std::filesystem::remove(managed_path());
  auto reloaded = load_ok();
  ASSERT_TRUE(reloaded);
  auto again = reloaded->snapshot();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ids_of(again->institutions), (std::vector{kIdA, kIdM1, kIdC, kIdD}));
}

TEST_F(StoreTest, SnapshotReportsLastNamingNoEntry) {
  write_user_file(Profiles{{user_profile(kIdA, "https://a.example/")}, kIdNew});
  auto store = load_ok();
  ASSERT_TRUE(store);
  auto snapshot = store->snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->last, kIdNew);
}

// ---- Filters and mutations -----------------------------------------------------------------------

TEST(StoreFilters, KeepOrderAndDropEveryMatch) {
  const std::vector<Profile> list{
      user_profile(kIdA, "https://a.example/", "a1"), user_profile(kIdB, "https://b.example/", "b"),
      user_profile(kIdA, "https://a2.example/", "a2"), user_profile(kIdC, "https://c.example/", "c"),
      user_profile(kIdD, "https://d.example/", "d")};

  auto removed = list;
  drop_removed_entry(removed, kIdA);
  EXPECT_EQ(names_of(removed), (std::vector<std::string>{"b", "c", "d"}));

  auto unedited = list;
  drop_edited_entry(unedited, std::nullopt);
  EXPECT_EQ(names_of(unedited), names_of(list));
  drop_edited_entry(unedited, kIdA);
  EXPECT_EQ(names_of(unedited), (std::vector<std::string>{"b", "c", "d"}));

  // Hidden by id (both kIdA entries) and by server text (c); d shares neither.
  auto visible = list;
  drop_hidden_entries(visible, {user_profile(kIdA, "https://m.example/"),
                                user_profile(kIdM1, "https://c.example/")});
  EXPECT_EQ(names_of(visible), (std::vector<std::string>{"b", "d"}));

  EXPECT_EQ(find_profile_by_id(list, kIdA)->name, "a1");
  EXPECT_FALSE(find_profile_by_id(list, kIdNew).has_value());
}

struct SaveCase {
  const char* name;
  std::vector<Profile> before;
  std::optional<Uuid> edited;
  Profile fresh;
  Uuid saved_id;
  std::optional<std::string> error;
  std::vector<std::string> names_after;
};

TEST(StoreMutations, RecordSavedProfile) {
  const Profile a = user_profile(kIdA, "https://a.example/", "a");
  const Profile b = user_profile(kIdB, "https://b.example/", "b");
  const Profile a_twin = user_profile(kIdA, "https://twin.example/", "a twin");
  const SaveCase cases[] = {
      {"add appends", {a, b}, std::nullopt, user_profile(kIdNew, "https://new.example/", "new"), kIdNew,
       std::nullopt, {"a", "b", "new"}},
      {"add of a listed server", {a, b}, std::nullopt, user_profile(kIdNew, "https://b.example/", "new"),
       kIdNew, std::string(kAlreadyListed), {}},
      {"edit with unchanged address moves the entry to the end", {a, b}, kIdA,
       user_profile(kIdA, "https://a.example/", "a edited"), kIdA, std::nullopt, {"b", "a edited"}},
      {"edit with a new address", {a, b}, kIdA, user_profile(kIdNew, "https://new.example/", "new"),
       kIdNew, std::nullopt, {"b", "new"}},
      {"edit of an entry removed meanwhile", {b}, kIdA, user_profile(kIdA, "https://a.example/", "a"),
       kIdA, std::string(kProfileChanged), {}},
      {"edit to the server of another entry", {a, b}, kIdA,
       user_profile(kIdNew, "https://b.example/", "new"), kIdNew, std::string(kAlreadyListed), {}},
      {"edit of an id stored twice drops both", {a, b, a_twin}, kIdA,
       user_profile(kIdA, "https://a.example/", "a edited"), kIdA, std::nullopt, {"b", "a edited"}},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Profiles profiles{c.before, kIdB};
    auto result = record_saved_profile(profiles, c.edited, c.fresh, c.saved_id);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(names_of(profiles.institutions), c.names_after);
      EXPECT_EQ(profiles.last, c.saved_id);
    }
  }
}

TEST(StoreMutations, RefreshProfileKeepsPositionAndNeverStoresManagedOnes) {
  const std::vector<Profile> list{user_profile(kIdA, "https://a.example/", "a"),
                                  user_profile(kIdB, "https://b.example/", "b"),
                                  user_profile(kIdB, "https://b2.example/", "b twin"),
                                  user_profile(kIdC, "https://c.example/", "c")};
  const Profile fresh = user_profile(kIdB, "https://b.example/", "b fresh");

  Profiles refreshed{list, std::nullopt};
  ASSERT_TRUE(refresh_profile(refreshed, false, kIdB, fresh));
  EXPECT_EQ(names_of(refreshed.institutions), (std::vector<std::string>{"a", "b fresh", "b twin", "c"}));
  EXPECT_EQ(refreshed.last, kIdB);

  Profiles gone{{list[0], list[3]}, kIdA};
  auto result = refresh_profile(gone, false, kIdB, fresh);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kInstitutionRemoved);

  Profiles managed{{list[0]}, kIdA};
  ASSERT_TRUE(refresh_profile(managed, true, kIdM1, user_profile(kIdM1, "https://m.example/")));
  EXPECT_EQ(names_of(managed.institutions), (std::vector<std::string>{"a"}));
  EXPECT_EQ(managed.last, kIdM1);
}

// ---- Changes and the write sequence --------------------------------------------------------------

TEST_F(StoreTest, FailedMutationWritesNothingAndKeepsMemory) {
  const Profiles stored{{user_profile(kIdA, "https://a.example/")}, kIdA};
  write_user_file(stored);
  auto store = load_ok();
  ASSERT_TRUE(store);

  auto result = store->change([](Profiles& p) -> std::expected<void, std::string> {
    p.institutions.clear();
    p.last.reset();
    return std::unexpected("refused");
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "refused");
  EXPECT_EQ(user_file(), to_json(stored));
  EXPECT_EQ(to_json(*store->snapshot()), to_json(stored));
}

TEST_F(StoreTest, EveryChangeRewritesTheWholeFileInCompactForm) {
  // An edited file with whitespace, an unknown key and an upper-case id: accepted on reading,
  // written back in the program's own form even though the mutation changes nothing.
  m_tmp.write("data/institutions.json",
              "{\n  \"institutions\": [ {\"id\": \"0A000000-0000-4000-8000-000000000001\", "
              "\"server\": \"https://a.example/\", \"name\": \"A\", \"accent\": \"#123456\", "
              "\"managed\": false, \"extra\": [1, 2]} ],\n  \"last\": \"0a000000-0000-4000-8000-000000000001\"\n}\n");
  auto store = load_ok();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->change([](Profiles& p) -> std::expected<void, std::string> {
    mark_last_used(p, kIdA);
    return {};
  }));
  EXPECT_EQ(user_file(),
            "{\"institutions\":[{\"id\":\"0a000000-0000-4000-8000-000000000001\",\"server\":\"https://"
            "a.example/\",\"name\":\"A\",\"accent\":\"#123456\",\"logo\":null,\"managed\":false}],"
            "\"last\":\"0a000000-0000-4000-8000-000000000001\"}");
}

TEST_F(StoreTest, RemoveDropsEveryEntryWithTheIdAndClearsLast) {
  write_user_file(Profiles{{user_profile(kIdA, "https://a.example/", "a"),
                            user_profile(kIdB, "https://b.example/", "b"),
                            user_profile(kIdA, "https://a2.example/", "a twin")},
                           kIdA});
  auto store = load_ok();
  ASSERT_TRUE(store);

  ASSERT_TRUE(store->remove(kIdA));
  Profiles expected{{user_profile(kIdB, "https://b.example/", "b")}, std::nullopt};
  EXPECT_EQ(user_file(), to_json(expected));
  EXPECT_EQ(to_json(*store->snapshot()), to_json(expected));

  // An id that is not listed still rewrites the file, and leaves a `last` naming another entry.
  ASSERT_TRUE(store->change([](Profiles& p) -> std::expected<void, std::string> {
    mark_last_used(p, kIdB);
    return {};
  }));
  struct stat before {};
  ASSERT_EQ(::stat((data_dir() / "institutions.json").c_str(), &before), 0);
  ASSERT_TRUE(store->remove(kIdNew));
  struct stat after {};
  ASSERT_EQ(::stat((data_dir() / "institutions.json").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  expected.last = kIdB;
  EXPECT_EQ(user_file(), to_json(expected));
}

// Every path under `root`, links not followed.
std::vector<std::filesystem::path> everything_in(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) found.push_back(entry.path());
  std::ranges::sort(found);
  return found;
}

// A data folder behind a symbolic link that leads nowhere (a disk not mounted, a network home not reached)
// says nothing about the list: loading, listing and changing say that its folder cannot be reached, and
// nothing is made anywhere, neither in the link's place nor where it leads. A missing file in a folder
// that is there is still an empty list.
TEST_F(StoreTest, ADataFolderBehindALinkThatLeadsNowhereIsReportedAndNothingIsMade) {
  struct Case {
    const char* name;
    std::filesystem::path link;    // made to lead to `target`
    std::filesystem::path target;  // missing, in a folder `mount` that is there
    std::filesystem::path dir;     // the data folder
  };
  const Case cases[] = {
      {"the data folder is the link", m_tmp / "linked", m_tmp / "mount" / "data", m_tmp / "linked"},
      {"a folder above it is the link", m_tmp / "share", m_tmp / "mount" / "share", m_tmp / "share" / "app" / "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_tmp / "linked");
    std::filesystem::remove_all(m_tmp / "share");
    std::filesystem::remove_all(m_tmp / "mount");
    std::filesystem::create_directories(m_tmp / "mount");
    std::filesystem::create_symlink(c.target, c.link);
    const std::string unreachable =
        std::string(kListFolderUnreachable) + ": " + c.link.string() + " leads to a folder that is not there.";
    const auto before = everything_in(m_tmp.path());

    auto refused = store_detail::load(c.dir, managed_path());
    ASSERT_FALSE(refused) << "an empty list was loaded";
    EXPECT_EQ(refused.error(), unreachable);
    EXPECT_EQ(everything_in(m_tmp.path()), before);

    // The folder was there at start-up and went away while the program ran.
    std::filesystem::create_directories(c.target);
    std::filesystem::create_directories(c.dir);
    auto loaded = store_detail::load(c.dir, managed_path());
    ASSERT_TRUE(loaded) << loaded.error();
    Store& store = **loaded;
    EXPECT_EQ(to_json(*store.snapshot()), to_json(Profiles{}));
    ASSERT_TRUE(store.change([](Profiles& p) { return record_saved_profile(p, std::nullopt, user_profile(kIdA, "https://a.example/"), kIdA); }));
    std::filesystem::remove_all(c.target);
    const auto unmounted = everything_in(m_tmp.path());
    EXPECT_EQ(store.snapshot().error(), unreachable);
    EXPECT_EQ(store.remove(kIdA).error(), unreachable);
    EXPECT_EQ(store.change([](Profiles&) -> std::expected<void, std::string> { return {}; }).error(), unreachable);
    EXPECT_EQ(everything_in(m_tmp.path()), unmounted);
  }
}

// Another program may change the file while this one runs. What it wrote is the list from then on; what
// is no list is never written over, and every change and listing says why until the file is mended.
TEST_F(StoreTest, AFileChangedDuringTheRunIsWhatChangesApplyTo) {
  write_user_file(Profiles{{user_profile(kIdA, "https://a.example/", "a")}, kIdA});
  auto store = load_ok();
  ASSERT_TRUE(store);

  const Profiles edited{{user_profile(kIdB, "https://b.example/", "b")}, std::nullopt};
  write_user_file(edited);
  EXPECT_EQ(to_json(*store->snapshot()), to_json(edited));
  ASSERT_TRUE(store->remove(kIdA));
  EXPECT_EQ(user_file(), to_json(edited));

  m_tmp.write("data/institutions.json", "stale");
  const std::string unreadable = read_profiles("stale").error();
  EXPECT_EQ(store->snapshot().error(), unreadable);
  EXPECT_EQ(store->remove(kIdB).error(), unreadable);
  EXPECT_EQ(user_file(), "stale");

  std::filesystem::remove(data_dir() / "institutions.json");
  EXPECT_EQ(to_json(*store->snapshot()), to_json(Profiles{}));
}

struct WriteFailureCase {
  const char* name;
  // Prepares the file system after loading, so that the next write fails.
  std::function<void(test_support::TempDir&)> arrange;
  // Runs one store operation with a fault armed around it.
  std::function<std::expected<void, std::string>(const std::function<std::expected<void, std::string>()>&)>
      armed;
  std::string expected;
};

std::expected<void, std::string> unarmed(const std::function<std::expected<void, std::string>()>& run) {
  return run();
}

TEST_F(StoreTest, FailedWriteLeavesMemoryDiskAndDirectoryAsTheyWere) {
  const WriteFailureCase cases[] = {
      {"data directory replaced by a file",
       [](test_support::TempDir& tmp) {
         std::filesystem::rename(tmp / "data", tmp / "data.old");
         tmp.write("data", "a file");
       },
       unarmed, "File exists (os error 17)"},
      {"no file descriptor left for the temporary file", [](test_support::TempDir&) {},
       [](const auto& run) {
         const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         ::close(lowest_free);
         ResourceLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
         return run();
       },
       "Too many open files (os error 24)"},
      {"file size limit hit while writing", [](test_support::TempDir&) {},
       [](const auto& run) {
         // The first write is cut short at the limit and the next one fails, so this also
         // exercises the continuation after a short write.
         auto* previous = ::signal(SIGXFSZ, SIG_IGN);
         std::expected<void, std::string> result;
         {
           ResourceLimit limit(RLIMIT_FSIZE, 16);
           result = run();
         }
         ::signal(SIGXFSZ, previous);
         return result;
       },
       "File too large (os error 27)"},
      // The change reads the list again first, and finds no list to change.
      {"institutions.json replaced by a directory",
       [](test_support::TempDir& tmp) {
         std::filesystem::remove(tmp / "data/institutions.json");
         std::filesystem::create_directories(tmp / "data/institutions.json/inside");
       },
       unarmed, "Is a directory (os error 21)"},
  };

  const Profiles stored{{user_profile(kIdA, "https://a.example/", "a"),
                         user_profile(kIdB, "https://b.example/", "b")},
                        kIdA};
  for (const WriteFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    tmp.write("data/institutions.json", to_json(stored));
    auto loaded = store_detail::load(tmp / "data", tmp / "managed.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    Store& store = **loaded;
    c.arrange(tmp);
    const std::optional<std::string> file_before = tmp.read("data/institutions.json");
    const std::optional<std::string> data_before = tmp.read("data");

    // Both the generic change and remove go through the same write sequence.
    const std::function<std::expected<void, std::string>()> operations[] = {
        [&] {
          return store.change([](Profiles& p) -> std::expected<void, std::string> {
            p.institutions.push_back(user_profile(kIdNew, "https://new.example/", "new"));
            p.last = kIdNew;
            return {};
          });
        },
        [&] { return store.remove(kIdB); },
    };
    for (const auto& operation : operations) {
      auto result = c.armed(operation);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected);

      // The listing shows what is on disk: the old list where the arranged fault left the file readable,
      // and otherwise the failure that a restart would meet as well.
      auto listed = store.snapshot();
      auto restarted = store_detail::load(tmp / "data", tmp / "managed.json");
      if (restarted) {
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_EQ(to_json(*listed), to_json(stored));
      } else {
        EXPECT_EQ(listed, std::unexpected(restarted.error()));
      }
      EXPECT_EQ(tmp.read("data/institutions.json"), file_before);
      EXPECT_EQ(tmp.read("data"), data_before);
      EXPECT_EQ(temporary_files_in(tmp, "data"), std::vector<std::string>{});
    }
  }
}

// The rename of the write sequence itself failing, which the store's own read before it would otherwise
// report first.
TEST_F(StoreTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  std::filesystem::create_directories(data_dir() / "institutions.json" / "inside");
  auto written = store_detail::write_institutions_file(data_dir(), Profiles{});
  EXPECT_EQ(written, std::unexpected(std::string("failed to persist temporary file: Is a directory (os error 21)")));
  EXPECT_EQ(m_tmp.entries("data/institutions.json"), std::vector<std::string>{"inside"});
  EXPECT_EQ(temporary_files_in(m_tmp, "data"), std::vector<std::string>{});
}

TEST_F(StoreTest, ExceptionInsideTheLockPoisonsTheStore) {
  const Profiles stored{{user_profile(kIdA, "https://a.example/")}, kIdA};
  write_user_file(stored);
  auto store = load_ok();
  ASSERT_TRUE(store);

  auto thrown = store->change([](Profiles& p) -> std::expected<void, std::string> {
    p.institutions.clear();
    throw std::runtime_error("mutation bug");
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), kPoisonedLock);

  auto snapshot = store->snapshot();
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error(), kPoisonedLock);
  bool ran = false;
  auto change = store->change([&](Profiles&) -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(change.has_value());
  EXPECT_EQ(change.error(), kPoisonedLock);
  EXPECT_FALSE(ran);
  auto removed = store->remove(kIdA);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), kPoisonedLock);

  EXPECT_EQ(user_file(), to_json(stored));
  EXPECT_EQ(temporary_files_in(m_tmp, "data"), std::vector<std::string>{});
}

// ---- Concurrency ---------------------------------------------------------------------------------

TEST_F(StoreTest, RacingSavesOfOneServerLetOnlyTheFirstWrite) {
  auto store = load_ok();
  ASSERT_TRUE(store);
  const Uuid ids[2] = {kIdA, kIdB};
  std::barrier both_checked(2);
  std::expected<void, std::string> results[2];

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const Profile fresh = user_profile(ids[i], "https://same.example/");
      // The snapshot check of save: both see no such server yet.
      auto snapshot = store->snapshot();
      const bool listed = snapshot && std::ranges::any_of(snapshot->institutions, [&](const Profile& p) {
                            return p.server == fresh.server;
                          });
      both_checked.arrive_and_wait();
      if (listed) {
        results[i] = std::unexpected("snapshot already listed the server");
        return;
      }
      results[i] = store->change([&](Profiles& p) {
        return record_saved_profile(p, std::nullopt, fresh, ids[i]);
      });
    });
  }
  for (auto& thread : threads) thread.join();

  const int winner = results[0].has_value() ? 0 : 1;
  ASSERT_TRUE(results[winner].has_value()) << results[winner].error();
  ASSERT_FALSE(results[1 - winner].has_value());
  EXPECT_EQ(results[1 - winner].error(), kAlreadyListed);
  const Profiles expected{{user_profile(ids[winner], "https://same.example/")}, ids[winner]};
  EXPECT_EQ(user_file(), to_json(expected));
  EXPECT_EQ(to_json(*store->snapshot()), to_json(expected));
}

// Changes of one copy wait for each other however long one takes: the patience with the lock is for other
// copies, and a change must not be told that another copy is busy when only this one is.
TEST_F(StoreTest, AChangeWaitsForASlowChangeOfTheSameCopy) {
  auto store = load_ok();
  ASSERT_TRUE(store);
  std::promise<void> inside;
  std::promise<void> second_started;
  std::future<void> go_on = second_started.get_future();
  std::thread slow([&] {
    auto done = store->change([&](Profiles& p) {
      inside.set_value();
      go_on.wait();
      std::this_thread::sleep_for(kInstitutionsLockPatience + std::chrono::seconds(2));
      return record_saved_profile(p, std::nullopt, user_profile(kIdA, "https://a.example/"), kIdA);
    });
    EXPECT_TRUE(done.has_value()) << done.error();
  });
  inside.get_future().wait();
  second_started.set_value();
  auto second = store->change([&](Profiles& p) {
    return record_saved_profile(p, std::nullopt, user_profile(kIdB, "https://b.example/"), kIdB);
  });
  slow.join();
  EXPECT_TRUE(second.has_value()) << second.error();
  const Profiles expected{{user_profile(kIdA, "https://a.example/"), user_profile(kIdB, "https://b.example/")}, kIdB};
  EXPECT_EQ(user_file(), to_json(expected));
}

TEST_F(StoreTest, ConcurrentChangesAndSnapshotsStayConsistentWithTheFile) {
  auto store = load_ok();
  ASSERT_TRUE(store);
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kChangesPerWriter = 20;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> file_mismatches{0};
  std::atomic<int> failed_operations{0};
  std::atomic<int> inconsistent_snapshots{0};
  const std::filesystem::path file = data_dir() / "institutions.json";

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kChangesPerWriter; ++i) {
        const Uuid id = Uuid::random_v4();
        const Profile fresh = user_profile(
            id, "https://w" + std::to_string(w) + "-" + std::to_string(i) + ".example/");
        auto result = store->change([&](Profiles& p) {
          // Under the lock the working copy is the committed list, which must be what the file holds.
          auto on_disk = file_io::read_file(file);
          const std::string expected = p.institutions.empty() && !p.last ? "" : to_json(p);
          if (!on_disk || on_disk->value_or("") != expected) ++file_mismatches;
          return record_saved_profile(p, std::nullopt, fresh, id);
        });
        if (!result) ++failed_operations;
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      std::size_t seen = 0;
      while (writers_left.load() > 0) {
        auto snapshot = store->snapshot();
        if (!snapshot) {
          ++failed_operations;
          continue;
        }
        // Entries are only ever added, each saved one becomes `last`, and `last` is never ahead of
        // the list it was saved with.
        const auto& entries = snapshot->institutions;
        const bool consistent =
            entries.size() >= seen &&
            (entries.empty() ? !snapshot->last : snapshot->last == entries.back().id);
        if (!consistent) ++inconsistent_snapshots;
        seen = entries.size();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failed_operations.load(), 0);
  EXPECT_EQ(file_mismatches.load(), 0);
  EXPECT_EQ(inconsistent_snapshots.load(), 0);
  auto final_snapshot = store->snapshot();
  ASSERT_TRUE(final_snapshot.has_value());
  EXPECT_EQ(final_snapshot->institutions.size(), static_cast<std::size_t>(kWriters * kChangesPerWriter));
  EXPECT_EQ(user_file(), to_json(*final_snapshot));
  EXPECT_EQ(temporary_files_in(m_tmp, "data"), std::vector<std::string>{});
}

}  // namespace
