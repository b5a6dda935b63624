// Two copies of the program on one data folder, as two logins of one user run them: each process loads its
// own store and changes the list as the commands do, and neither loses what the other saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "holding_child.h"
#include "main/records.h"
#include "main/store.h"
#include "temp_dir.h"

namespace {

using protocol::Profile;
using protocol::Uuid;

Uuid id_of(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return *Uuid::parse(text);
}

std::string server_of(int n) { return "https://s" + std::to_string(n) + ".example/"; }

Profile profile(int id, int server) {
  return Profile{
      .id = id_of(id),
      .server = *url::Url::parse(server_of(server)),
      .name = "Institution " + std::to_string(server),
      .accent = "#123456",
      .logo = std::nullopt,
      .managed = false,
  };
}

using Result = std::expected<void, std::string>;

// Runs one command line against `store` as the launcher's commands do, and answers with one line: "ok",
// the failure message, or the listing as JSON.
std::string run_command(Store& store, const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  int id = 0;
  int server = 0;
  words >> verb >> id >> server;
  Result done;
  if (verb == "list") {
    auto snapshot = store.snapshot();
    return snapshot ? to_json(*snapshot) : snapshot.error();
  } else if (verb == "save") {  // a new institution
    done = store.change([&](Profiles& p) { return record_saved_profile(p, std::nullopt, profile(id, server), id_of(id)); });
  } else if (verb == "edit") {  // the institution `id` gets another server
    done = store.change([&](Profiles& p) { return record_saved_profile(p, id_of(id), profile(id, server), id_of(id)); });
  } else if (verb == "connect") {  // opened after a fresh verification
    done = store.change([&](Profiles& p) { return refresh_profile(p, false, id_of(id), profile(id, server)); });
  } else if (verb == "open") {  // its window was open already: only `last` is recorded
    done = store.change([&](Profiles& p) -> Result {
      mark_last_used(p, id_of(id));
      return {};
    });
  } else if (verb == "remove") {
    done = store.remove(id_of(id));
  } else if (verb == "saves") {  // `server` new institutions in a row, numbered from `id`
    for (int n = id; n < id + server && done; ++n) {
      // A person's changes come far apart. Without a pause between them this copy would take the lock
      // again the moment it let go, and a copy waiting for it, which looks again only every 50 ms at
      // most, could wait past its patience on a slow machine. The pause leaves it that chance; the two
      // copies' reads and writes still overlap at every change.
      if (n != id) std::this_thread::sleep_for(std::chrono::milliseconds(60));
      done = store.change([&](Profiles& p) { return record_saved_profile(p, std::nullopt, profile(n, n), id_of(n)); });
    }
  } else {
    return "unknown command";
  }
  return done ? "ok" : done.error();
}

bool write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Another running copy: a child process with a store of its own over the same data folder, which runs
// the commands it is sent one at a time.
class Copy {
 public:
  Copy(const std::filesystem::path& dir, const std::filesystem::path& managed) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    std::fflush(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) std::abort();
    if (m_pid == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      auto store = store_detail::load(dir, managed);
      if (!write_line(from_child[1], store ? "loaded" : store.error())) ::_exit(1);
      while (store) {
        auto line = read_line(to_child[0]);
        if (!line) break;
        if (!write_line(from_child[1], run_command(**store, *line))) break;
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    m_to = to_child[1];
    m_from = from_child[0];
    m_loaded = read_line(m_from).value_or("ended");
  }
  ~Copy() {
    ::close(m_to);
    ::close(m_from);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  [[nodiscard]] const std::string& loaded() const { return m_loaded; }
  std::string operator()(const std::string& command) {
    if (!write_line(m_to, command)) return "the copy ended";
    return read_line(m_from).value_or("the copy ended");
  }

 private:
  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
  std::string m_loaded;
};

class TwoCopies : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return m_tmp / "data"; }
  std::filesystem::path managed_path() const { return m_tmp / "managed.json"; }
  std::unique_ptr<Store> load() const {
    auto store = store_detail::load(data_dir(), managed_path());
    if (!store) ADD_FAILURE() << store.error();
    return store ? std::move(*store) : nullptr;
  }

  test_support::TempDir m_tmp;
};

// The list that holds each of `entries` (id, server) in this order, and `last`.
std::string listing(const std::vector<std::pair<int, int>>& entries, std::optional<int> last) {
  Profiles profiles;
  for (const auto& [id, server] : entries) profiles.institutions.push_back(profile(id, server));
  if (last) profiles.last = id_of(*last);
  return to_json(profiles);
}

TEST_F(TwoCopies, InterleavedChangesKeepWhatEitherSavedAndDidNotRemove) {
  Copy a(data_dir(), managed_path());
  Copy b(data_dir(), managed_path());
  ASSERT_EQ(a.loaded(), "loaded");
  ASSERT_EQ(b.loaded(), "loaded");

  struct Step {
    Copy& copy;
    std::string command;
    std::string reply;
  };
  const Step steps[] = {
      {a, "save 1 1", "ok"},
      {b, "save 2 2", "ok"},
      // Each copy lists what is on disk, whoever wrote it.
      {a, "list", listing({{1, 1}, {2, 2}}, 2)},
      {a, "save 3 3", "ok"},
      // Recording the last one used keeps what the other copy saved meanwhile.
      {b, "open 1", "ok"},
      {b, "list", listing({{1, 1}, {2, 2}, {3, 3}}, 1)},
      // A server that the other copy saved is already in the list, also for this one.
      {b, "save 9 3", std::string(kAlreadyListed)},
      {a, "edit 3 4", "ok"},
      {b, "connect 2 2", "ok"},
      {a, "remove 1", "ok"},
      // What the other copy removed is gone for this one too.
      {b, "connect 1 1", std::string(kInstitutionRemoved)},
      {b, "edit 1 5", std::string(kProfileChanged)},
      {b, "save 6 6", "ok"},
      {a, "open 3", "ok"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.copy(step.command), step.reply) << (&step.copy == &a ? "A: " : "B: ") << step.command;
  }

  const std::string expected = listing({{2, 2}, {3, 4}, {6, 6}}, 3);
  EXPECT_EQ(m_tmp.read("data/institutions.json"), expected);
  EXPECT_EQ(a("list"), expected);
  EXPECT_EQ(b("list"), expected);
  // And after a restart.
  auto restarted = load();
  ASSERT_NE(restarted, nullptr);
  EXPECT_EQ(to_json(*restarted->snapshot()), expected);
}

// Two copies that save at the same moment, again and again, each make their change to what the other
// wrote: no save reported done is lost, and none comes twice.
TEST_F(TwoCopies, ChangesMadeAtTheSameTimeAreAllKept) {
  constexpr int kEach = 100;
  Copy a(data_dir(), managed_path());
  Copy b(data_dir(), managed_path());
  ASSERT_EQ(a.loaded(), "loaded");
  ASSERT_EQ(b.loaded(), "loaded");

  std::latch start(2);
  std::string replies[2];
  auto saves = [&](Copy& copy, int first, std::string& reply) {
    start.arrive_and_wait();
    reply = copy("saves " + std::to_string(first) + " " + std::to_string(kEach));
  };
  {
    std::jthread first(saves, std::ref(a), 1000, std::ref(replies[0]));
    std::jthread second(saves, std::ref(b), 2000, std::ref(replies[1]));
  }
  ASSERT_EQ(replies[0], "ok");
  ASSERT_EQ(replies[1], "ok");

  auto kept = read_profiles(m_tmp.read("data/institutions.json").value_or(""));
  ASSERT_TRUE(kept) << kept.error();
  std::multiset<int> servers;
  for (const Profile& entry : kept->institutions) servers.insert(std::stoi(entry.server.host().substr(1)));
  std::multiset<int> saved;
  for (int n = 0; n < kEach; ++n) saved.insert({1000 + n, 2000 + n});
  EXPECT_EQ(servers.size(), saved.size()) << "institutions in the list";
  EXPECT_EQ(servers, saved);
}

// A change of another copy holds the list's lock from its read to its rename; the mutation below stops it
// in the middle, as a slow disk or a kill would.
test_support::HoldingChild::Hold change_held_open(const std::filesystem::path& dir,
                                                  const std::filesystem::path& managed) {
  return [dir, managed](const auto& held) {
    auto store = store_detail::load(dir, managed);
    if (!store) return;
    (void)(*store)->change([&](Profiles& p) -> Result {
      p.institutions.push_back(profile(7, 7));
      held("changing");
      return {};
    });
  };
}

TEST_F(TwoCopies, ACopyKilledWhileChangingTheListDoesNotBlockTheNext) {
  auto store = load();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(run_command(*store, "save 1 1"), "ok");

  test_support::HoldingChild killed(change_held_open(data_dir(), managed_path()));
  ASSERT_EQ(killed.held(), "changing");
  killed.kill();

  // At once, and the unfinished change left nothing behind.
  EXPECT_EQ(run_command(*store, "save 2 2"), "ok");
  EXPECT_EQ(m_tmp.read("data/institutions.json"), listing({{1, 1}, {2, 2}}, 2));
}

TEST_F(TwoCopies, AChangeThatCannotHaveTheLockInTimeFailsAndChangesNothing) {
  auto store = load();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(run_command(*store, "save 1 1"), "ok");
  const std::string before = listing({{1, 1}}, 1);

  test_support::HoldingChild other(change_held_open(data_dir(), managed_path()));
  ASSERT_EQ(other.held(), "changing");
  EXPECT_EQ(run_command(*store, "save 2 2"), kListBusy);
  EXPECT_EQ(m_tmp.read("data/institutions.json"), before);
  // Listing does not wait for the lock: it shows what is on disk.
  EXPECT_EQ(run_command(*store, "list"), before);

  // Once the other copy is done, its change is there, and this copy's next change keeps it.
  other.release();
  EXPECT_EQ(run_command(*store, "save 2 2"), "ok");
  EXPECT_EQ(m_tmp.read("data/institutions.json"), listing({{1, 1}, {7, 7}, {2, 2}}, 2));
}

}  // namespace
