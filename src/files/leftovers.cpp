#include "files/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "files/in_use_lock.h"

namespace file_io {

namespace {

// Whether `fd` is a regular file or a folder (`type`) of this user.
bool is_own(int fd, mode_t type) noexcept {
  struct stat held {};
  return ::fstat(fd, &held) == 0 && (held.st_mode & S_IFMT) == type && held.st_uid == ::geteuid();
}

// The lock file of the folder `folder_fd`, locked now through the returned descriptor; an empty holder
// when the folder has none. None when it has one that cannot be taken: another copy holds it, or it is no
// file of this user's.
std::optional<OpenFile> lock_folder(int folder_fd) noexcept {
  OpenFile lock(::openat(folder_fd, kFolderLockName.data(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!lock) {
    if (errno == ENOENT) return OpenFile();
    return std::nullopt;
  }
  if (!is_own(lock.get(), S_IFREG) || lock_in_use(lock.get()) != InUseLock::taken ||
      !still_named(lock.get(), folder_fd, kFolderLockName)) {
    return std::nullopt;
  }
  return lock;
}

}  // namespace

Claim claim_leftover(int dir_fd, const char* name, LeftoverKind kind) noexcept {
  const mode_t type = kind == LeftoverKind::folder ? S_IFDIR : S_IFREG;
  // Looked at before it is opened, so that no device or pipe of that name is ever opened.
  struct stat named {};
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || (named.st_mode & S_IFMT) != type ||
      named.st_uid != ::geteuid()) {
    return {};
  }
  // A file is opened for writing: where the in-use lock is emulated by byte-range locks (NFS), an
  // exclusive lock needs that, and without it no leftover there could ever be claimed.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                    (kind == LeftoverKind::folder ? O_RDONLY | O_DIRECTORY : O_RDWR);
  Claim claim{.entry = OpenFile(::openat(dir_fd, name, flags)), .lock = {}};
  if (!claim.entry || !is_own(claim.entry.get(), type)) return {};
  if (kind == LeftoverKind::folder) {
    auto lock = lock_folder(claim.entry.get());
    if (!lock) return {};
    claim.lock = std::move(*lock);
  } else if (lock_in_use(claim.entry.get()) != InUseLock::taken) {
    return {};
  }
  // The entry may have been replaced since it was looked at, and a copy that made it a moment ago may
  // just have let go of it (renamed it to its final name, or removed it): only the same entry, locked
  // by nobody and still under that name, is a leftover.
  if (!still_named(claim.entry.get(), dir_fd, name)) return {};
  return claim;
}

void remove_leftovers(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& is_candidate,
                      LeftoverKind kind,
                      const std::function<void(int, const char*, const Claim&)>& remove) noexcept {
  const OpenFile dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  try {
    // Listed in full first: removing while the listing is open could make readdir skip or repeat entries.
    const auto names = list_names(dir_fd.get());
    if (!names) return;
    for (const std::string& name : *names) {
      if (!is_candidate(name)) continue;
      // What a running copy uses is locked by it, and stays.
      const Claim claimed = claim_leftover(dir_fd.get(), name.c_str(), kind);
      if (claimed) remove(dir_fd.get(), name.c_str(), claimed);
    }
  } catch (...) {
    // Out of memory for a few names: the leftovers stay until a later start.
  }
}

}  // namespace file_io
