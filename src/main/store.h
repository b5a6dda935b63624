// The institution store: IT-managed institutions and the user's own list, rewritten atomically.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_io.h"
#include "main/records.h"
#include "protocol/profile.h"
#include "protocol/uuid.h"

inline constexpr std::string_view kManagedFilePath =
    "/Library/Application Support/Halvix Desktop/managed.json";
inline constexpr std::string_view kInstitutionsFileName = "institutions.json";
// The file whose lock every copy of the program takes for a change of "institutions.json". Copies started
// from other logins of the same user share the data folder; the lock lets them change the list one after
// another, each on what the other wrote.
inline constexpr std::string_view kInstitutionsLockName = "institutions.lock";
// How long a change waits for another copy's change before it gives up.
inline constexpr std::chrono::milliseconds kInstitutionsLockPatience{5000};

inline constexpr std::string_view kManagedNotUnique =
    "Managed institution IDs and addresses must be unique.";
inline constexpr std::string_view kProfileChanged = "The profile changed while it was being verified.";
inline constexpr std::string_view kAlreadyListed = "This institution is already in your list.";
inline constexpr std::string_view kInstitutionRemoved = "This institution was removed.";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kListBusy =
    "Another copy of Halvix Desktop is changing the institution list. Try again in a moment.";
// The start of the message for a data folder behind a symbolic link to a folder that is not there (a disk
// not mounted, a network home not reached); ": ", the link and " leads to a folder that is not there."
// follow.
inline constexpr std::string_view kListFolderUnreachable =
    "The institution list cannot be read because its folder cannot be reached";

class Store;

namespace store_detail {
// Loads with the IT-managed file read from `managed_path` instead of its fixed location, so tests
// can supply one. The program itself always goes through `Store::load`.
[[nodiscard]] std::expected<std::unique_ptr<Store>, std::string> load(
    const std::filesystem::path& dir, const std::filesystem::path& managed_path);

// The list in "institutions.json" in `dir` and the stamp of the file it was read from; an empty list and
// no stamp when there is no such file in a folder that is there. A failure is the read failure's or the
// JSON reader's text, or kListFolderUnreachable when `dir` cannot be reached through a link.
[[nodiscard]] std::expected<std::pair<Profiles, std::optional<file_io::FileStamp>>, std::string>
read_institutions_file(const std::filesystem::path& dir);

// Writes `profiles` as "institutions.json" in `dir`: the directory is created with its parents, the
// JSON goes into a new temporary file that is synced and renamed over the old file. On failure the
// temporary file is gone and the old file untouched. Only the store calls it, under its lock.
[[nodiscard]] std::expected<void, std::string> write_institutions_file(const std::filesystem::path& dir,
                                                                      const Profiles& profiles);
}  // namespace store_detail

class Store {
 public:
  using Mutation = std::function<std::expected<void, std::string>(Profiles&)>;

  // Reads the IT-managed file and then "institutions.json" in `dir`; the first failure is the message.
  [[nodiscard]] static std::expected<std::unique_ptr<Store>, std::string> load(
      const std::filesystem::path& dir);

  // The user's visible institutions followed by the IT-managed ones, and `last` as stored: the list on
  // disk, read again when another copy of the program has replaced it since this one last read or wrote it.
  [[nodiscard]] std::expected<Profiles, std::string> snapshot() const;
  // Applies `mutation` to a working copy of the list on disk and, when it succeeds, rewrites the file,
  // all under the lock of kInstitutionsLockName (which other copies of the program respect) and the
  // store's own mutex. Changes of this copy wait for each other. Fails with kListBusy, changing nothing,
  // when another copy holds the lock for longer than kInstitutionsLockPatience.
  [[nodiscard]] std::expected<void, std::string> change(const Mutation& mutation);
  // Reads "institutions.json" again and keeps what it holds: true when that is another list than the one
  // this copy last read or wrote, which only something other than this copy can have made (another copy
  // of the program), and when the file cannot be read, so that the next listing says why.
  [[nodiscard]] bool changed_elsewhere() const;
  // Forgets every entry with `id` (and `last` when it names it) and rewrites the file, whether or
  // not the id was listed. Refusing IT-managed ids is the caller's business.
  [[nodiscard]] std::expected<void, std::string> remove(const protocol::Uuid& id);

  // Fixed after loading, so they are read without the lock.
  [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }
  [[nodiscard]] const std::vector<protocol::Profile>& managed_profiles() const { return m_managed; }

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  friend std::expected<std::unique_ptr<Store>, std::string> store_detail::load(
      const std::filesystem::path&, const std::filesystem::path&);

  Store(std::filesystem::path dir, std::vector<protocol::Profile> managed, Profiles user,
        std::optional<file_io::FileStamp> seen)
      : m_dir(std::move(dir)), m_managed(std::move(managed)), m_user(std::move(user)), m_seen(seen) {}

  // When "institutions.json" is read again: for a listing only when its stamp differs from that of the file
  // this copy last read or wrote; for a change every time, since a file rewritten within one tick of a
  // coarse clock (a network file system's) at the same size, on a reused inode, keeps its stamp.
  enum class Reread { when_stamp_differs, always };
  // Reads "institutions.json" again as `when` says. Needs m_mutex.
  [[nodiscard]] std::expected<void, std::string> refresh_from_disk(Reread when) const;

  const std::filesystem::path m_dir;
  const std::vector<protocol::Profile> m_managed;

  mutable std::mutex m_mutex;
  // Held through each change of this copy, from before it waits for the lock of the other copies: the
  // changes of one copy queue here without a time limit, so that the patience with the lock measures
  // other copies only.
  std::mutex m_changing;
  // Guarded by m_mutex: the list "institutions.json" held when this run last read or wrote it, and the
  // stamp of that file (none when there was none). Refreshed by a snapshot, hence mutable.
  mutable Profiles m_user;
  mutable std::optional<file_io::FileStamp> m_seen;
  // Guarded by m_mutex: false when the stamp of the file this run wrote could not be taken, so that the
  // next look at the file reads it again.
  mutable bool m_seen_known = true;
  // Guarded by m_mutex: set for good when an operation was aborted by an exception while holding
  // the lock, since nothing can then vouch for what it left behind.
  mutable bool m_poisoned = false;
};

// Filters over a list of profiles. Each keeps the order of what it keeps and drops every match.
// Leaves out user entries that an IT-managed profile hides by id or by server text.
void drop_hidden_entries(std::vector<protocol::Profile>& entries,
                         const std::vector<protocol::Profile>& managed_profiles);
// Leaves out the entries with the edited id; with none it keeps every entry.
void drop_edited_entry(std::vector<protocol::Profile>& entries,
                       const std::optional<protocol::Uuid>& edited_id);
// Leaves out the entries with `id`.
void drop_removed_entry(std::vector<protocol::Profile>& entries, const protocol::Uuid& id);

// The first profile with `id`, or none.
[[nodiscard]] std::optional<protocol::Profile> find_profile_by_id(
    const std::vector<protocol::Profile>& entries, const protocol::Uuid& id);

// Mutations, applied to the working copy inside `Store::change`; they check again what the caller
// checked on a snapshot, because the list may have changed during the verification.
// Save: replaces the edited entry (if any) by `fresh` at the end of the list, refusing a server
// that another entry already has.
[[nodiscard]] std::expected<void, std::string> record_saved_profile(
    Profiles& profiles, const std::optional<protocol::Uuid>& edited_id, const protocol::Profile& fresh,
    const protocol::Uuid& saved_id);
// Connect after a verification: a user entry is replaced in place; IT-managed ones are never stored.
[[nodiscard]] std::expected<void, std::string> refresh_profile(Profiles& profiles, bool managed,
                                                               const protocol::Uuid& id,
                                                               const protocol::Profile& fresh);
// Connect to an institution whose window is already open.
void mark_last_used(Profiles& profiles, const protocol::Uuid& id);
// Remove: drops every entry with `id` and clears `last` when it names it.
void forget_profile(Profiles& profiles, const protocol::Uuid& id);
