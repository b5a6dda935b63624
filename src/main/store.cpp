#include "main/store.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "files/file_io.h"
#include "files/in_use_lock.h"
#include "files/temp_file.h"
#include "protocol/address.h"

namespace {

constexpr std::string_view kManagedAccent = "#426b97";

struct UuidHash {
  std::size_t operator()(const protocol::Uuid& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
  }
};

// Builds the IT-managed profiles in file order. The uniqueness test uses sets built for the walk
// only, so a long file costs linear time rather than comparing every pair.
std::expected<std::vector<protocol::Profile>, std::string> managed_profiles_from(const Managed& managed) {
  std::vector<protocol::Profile> profiles;
  profiles.reserve(managed.institutions.size());
  std::unordered_set<protocol::Uuid, UuidHash> ids;
  std::unordered_set<std::string> servers;
  for (const ManagedInstitution& entry : managed.institutions) {
    auto server = protocol::server(entry.server);
    if (!server) return std::unexpected(std::move(server.error()));
    if (!ids.insert(entry.id).second || !servers.insert(server->href()).second) {
      return std::unexpected(std::string(kManagedNotUnique));
    }
    profiles.push_back(protocol::Profile{
        .id = entry.id,
        .server = std::move(*server),
        .name = entry.name,
        .accent = std::string(kManagedAccent),
        .logo = std::nullopt,
        .managed = true,
    });
  }
  return profiles;
}

// Fails with kListFolderUnreachable when `dir`, or a folder it is in, is a symbolic link that leads
// nowhere: there, a missing file says nothing about the list, and a change would make nothing either.
std::expected<void, std::string> reachable(const std::filesystem::path& dir) {
  auto link = file_io::dangling_link(dir);
  if (!link) return {};
  return std::unexpected(std::string(kListFolderUnreachable) + ": " + link->string() +
                         " leads to a folder that is not there.");
}

template <typename Keep>
void keep_only(std::vector<protocol::Profile>& entries, Keep keep) {
  std::erase_if(entries, [&](const protocol::Profile& entry) { return !keep(entry); });
}

}  // namespace

namespace store_detail {

std::expected<std::unique_ptr<Store>, std::string> load(const std::filesystem::path& dir,
                                                        const std::filesystem::path& managed_path) {
  // A write that was killed between creating its temporary file and the rename left that file here;
  // nobody else will ever remove it.
  file_io::remove_temp_leftovers(dir);

  std::vector<protocol::Profile> managed;
  auto managed_bytes = file_io::read_file(managed_path);
  if (!managed_bytes) return std::unexpected(std::move(managed_bytes.error()));
  if (*managed_bytes) {
    auto document = read_managed(**managed_bytes);
    if (!document) return std::unexpected(std::move(document.error()));
    auto profiles = managed_profiles_from(*document);
    if (!profiles) return std::unexpected(std::move(profiles.error()));
    managed = std::move(*profiles);
  }

  auto user = read_institutions_file(dir);
  if (!user) return std::unexpected(std::move(user.error()));
  return std::unique_ptr<Store>(new Store(dir, std::move(managed), std::move(user->first), user->second));
}

std::expected<std::pair<Profiles, std::optional<file_io::FileStamp>>, std::string> read_institutions_file(
    const std::filesystem::path& dir) {
  file_io::FileStamp stamp;
  auto bytes = file_io::read_file(dir / kInstitutionsFileName, &stamp);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) {
    if (auto there = reachable(dir); !there) return std::unexpected(std::move(there.error()));
    return std::pair<Profiles, std::optional<file_io::FileStamp>>{};
  }
  // Stored profiles are taken as read: they were accepted when they were saved, and the address rules
  // may have changed since.
  auto document = read_profiles(**bytes);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::pair{std::move(*document), std::optional{stamp}};
}

std::expected<void, std::string> write_institutions_file(const std::filesystem::path& dir,
                                                        const Profiles& profiles) {
  if (auto made = file_io::create_directories(dir); !made) return made;
  auto temp = file_io::TempFile::create(dir);
  if (!temp) return std::unexpected(std::move(temp.error()));
  // From here on, every early return drops `temp`, which closes and deletes the temporary file.
  if (auto written = temp->write_all(to_json(profiles)); !written) return written;
  if (auto synced = temp->sync(); !synced) return synced;
  if (auto moved = temp->persist(dir / kInstitutionsFileName); !moved) return moved;
  // The rename is in place; syncing the directory makes it survive a power loss as well. A failure
  // here cannot undo the rename, so it is not reported.
  file_io::sync_directory(dir);
  return {};
}

}  // namespace store_detail

std::expected<std::unique_ptr<Store>, std::string> Store::load(const std::filesystem::path& dir) {
  return store_detail::load(dir, kManagedFilePath);
}

std::expected<void, std::string> Store::refresh_from_disk(Reread when) const {
  if (when == Reread::when_stamp_differs && m_seen_known) {
    auto stamp = file_io::stamp_of(m_dir / kInstitutionsFileName);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    if (*stamp == m_seen) return {};
  }
  // Another copy of the program replaced the file (or someone edited it): what it holds now is the list.
  // A file that cannot be read or is no list fails the caller, and nothing is written over it.
  auto user = store_detail::read_institutions_file(m_dir);
  if (!user) return std::unexpected(std::move(user.error()));
  m_user = std::move(user->first);
  m_seen = user->second;
  m_seen_known = true;
  return {};
}

std::expected<Profiles, std::string> Store::snapshot() const {
  Profiles copy;
  {
    std::lock_guard lock(m_mutex);
    if (m_poisoned) return std::unexpected(std::string(kPoisonedLock));
    try {
      if (auto fresh = refresh_from_disk(Reread::when_stamp_differs); !fresh) {
        return std::unexpected(std::move(fresh.error()));
      }
      copy = m_user;
    } catch (...) {
      m_poisoned = true;
      return std::unexpected(std::string(kPoisonedLock));
    }
  }
  // Filtering and appending happen outside the lock: they only touch the copy and the managed
  // profiles, which never change after loading.
  drop_hidden_entries(copy.institutions, m_managed);
  copy.institutions.insert(copy.institutions.end(), m_managed.begin(), m_managed.end());
  return copy;
}

std::expected<void, std::string> Store::change(const Mutation& mutation) {
  // This copy's earlier changes first, then the lock of the other copies, both waited for without the
  // store's mutex, so that a listing in this copy never waits for a change. The lock file lives in the data
  // folder, which is made here when missing, unless a link stands for it that leads nowhere.
  std::lock_guard changing(m_changing);
  if (auto there = reachable(m_dir); !there) return there;
  if (auto made = file_io::create_directories(m_dir); !made) return made;
  auto other_copies = file_io::lock_file(m_dir / kInstitutionsLockName, kInstitutionsLockPatience);
  if (!other_copies) return std::unexpected(std::move(other_copies.error()));
  // Where the file system keeps no locks, the change goes on as it did before there were any.
  if (other_copies->outcome == file_io::LockWait::busy) return std::unexpected(std::string(kListBusy));

  std::lock_guard lock(m_mutex);
  if (m_poisoned) return std::unexpected(std::string(kPoisonedLock));
  try {
    // The change applies to what is on disk, which another copy may have replaced since this one looked:
    // read whole, whatever its stamp says.
    if (auto fresh = refresh_from_disk(Reread::always); !fresh) return fresh;
    Profiles working = m_user;
    if (auto mutated = mutation(working); !mutated) return mutated;
    if (auto written = store_detail::write_institutions_file(m_dir, working); !written) return written;
    // Committed only now, so a snapshot never shows a list that is not on disk. The stamp is taken while
    // the other copies still wait, so it is the stamp of this very list.
    m_user = std::move(working);
    auto stamp = file_io::stamp_of(m_dir / kInstitutionsFileName);
    m_seen_known = stamp.has_value();
    if (stamp) m_seen = *stamp;
    return {};
  } catch (...) {
    // The exception must not leave the store, and nobody can say what state the aborted
    // operation meant to leave: refuse every later user rather than guess.
    m_poisoned = true;
    return std::unexpected(std::string(kPoisonedLock));
  }
}

bool Store::changed_elsewhere() const {
  std::lock_guard lock(m_mutex);
  // A poisoned store lists nothing, whatever the file holds.
  if (m_poisoned) return false;
  try {
    // Read whatever its stamp says: the list is small, and a stamp can stay the same across a change.
    auto user = store_detail::read_institutions_file(m_dir);
    if (!user) return true;
    const bool changed = to_json(user->first) != to_json(m_user);
    m_user = std::move(user->first);
    m_seen = user->second;
    m_seen_known = true;
    return changed;
  } catch (...) {
    m_poisoned = true;
    return true;
  }
}

std::expected<void, std::string> Store::remove(const protocol::Uuid& id) {
  return change([&id](Profiles& profiles) -> std::expected<void, std::string> {
    forget_profile(profiles, id);
    return {};
  });
}

void drop_hidden_entries(std::vector<protocol::Profile>& entries,
                         const std::vector<protocol::Profile>& managed_profiles) {
  if (managed_profiles.empty()) return;
  std::unordered_set<protocol::Uuid, UuidHash> ids;
  std::unordered_set<std::string_view> servers;
  for (const protocol::Profile& managed : managed_profiles) {
    ids.insert(managed.id);
    servers.insert(managed.server.href());
  }
  keep_only(entries, [&](const protocol::Profile& entry) {
    return !ids.contains(entry.id) && !servers.contains(entry.server.href());
  });
}

void drop_edited_entry(std::vector<protocol::Profile>& entries,
                       const std::optional<protocol::Uuid>& edited_id) {
  if (!edited_id) return;
  drop_removed_entry(entries, *edited_id);
}

void drop_removed_entry(std::vector<protocol::Profile>& entries, const protocol::Uuid& id) {
  keep_only(entries, [&](const protocol::Profile& entry) { return entry.id != id; });
}

std::optional<protocol::Profile> find_profile_by_id(const std::vector<protocol::Profile>& entries,
                                                    const protocol::Uuid& id) {
  auto found = std::ranges::find(entries, id, &protocol::Profile::id);
  if (found == entries.end()) return std::nullopt;
  return *found;
}

std::expected<void, std::string> record_saved_profile(Profiles& profiles,
                                                      const std::optional<protocol::Uuid>& edited_id,
                                                      const protocol::Profile& fresh,
                                                      const protocol::Uuid& saved_id) {
  // Only the user's own list is consulted, hidden entries included: those are what the file holds.
  const auto& entries = profiles.institutions;
  const std::string& server = fresh.server.href();
  if (edited_id) {
    if (std::ranges::find(entries, *edited_id, &protocol::Profile::id) == entries.end()) {
      return std::unexpected(std::string(kProfileChanged));
    }
    const bool taken = std::ranges::any_of(entries, [&](const protocol::Profile& entry) {
      return entry.id != *edited_id && entry.server.href() == server;
    });
    if (taken) return std::unexpected(std::string(kAlreadyListed));
  } else {
    const bool taken = std::ranges::any_of(
        entries, [&](const protocol::Profile& entry) { return entry.server.href() == server; });
    if (taken) return std::unexpected(std::string(kAlreadyListed));
  }
  drop_edited_entry(profiles.institutions, edited_id);
  profiles.institutions.push_back(fresh);
  profiles.last = saved_id;
  return {};
}

std::expected<void, std::string> refresh_profile(Profiles& profiles, bool managed,
                                                 const protocol::Uuid& id,
                                                 const protocol::Profile& fresh) {
  if (!managed) {
    auto entry = std::ranges::find(profiles.institutions, id, &protocol::Profile::id);
    if (entry == profiles.institutions.end()) return std::unexpected(std::string(kInstitutionRemoved));
    *entry = fresh;
  }
  profiles.last = id;
  return {};
}

void mark_last_used(Profiles& profiles, const protocol::Uuid& id) { profiles.last = id; }

void forget_profile(Profiles& profiles, const protocol::Uuid& id) {
  drop_removed_entry(profiles.institutions, id);
  if (profiles.last == id) profiles.last.reset();
}
