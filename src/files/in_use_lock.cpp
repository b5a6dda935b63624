/*
 * Takes and checks in-use locks with non-blocking flock on open descriptors. lock_in_use makes a
 * single attempt, and lock_file repeats it with growing pauses until a deadline. still_named
 * compares the device and inode of a descriptor with those of a name, to see whether the name
 * still leads to the same entry. hold_as_made and hold_folder_as_made combine the lock with that
 * name check right after an entry is made.
 */
#include "files/in_use_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace file_io {

// Only EINTR retries; EWOULDBLOCK means another descriptor holds the lock, and any other error
// counts as unavailable.
InUseLock lock_in_use(int fd) noexcept {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InUseLock::taken;
    if (errno == EWOULDBLOCK) return InUseLock::held_elsewhere;
    if (errno != EINTR) return InUseLock::unavailable;
  }
}

std::expected<LockHold, std::string> lock_file(const std::filesystem::path& path,
                                              std::chrono::milliseconds patience) {
  LockHold hold;
  do {
    // O_NOFOLLOW refuses a symbolic link at path, and the 0600 mode applies only when the file is
    // new.
    hold.file = OpenFile(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  } while (!hold.file && errno == EINTR);
  if (!hold.file) return std::unexpected(os_error_text(errno));
  // The steady clock keeps wall-clock changes from shortening or lengthening the wait.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Polled rather than waited for in the kernel, which has no time limit for it; short pauses at first,
  // since a change of another copy takes only a few milliseconds.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    switch (lock_in_use(hold.file.get())) {
      case InUseLock::taken:
        hold.outcome = LockWait::taken;
        return hold;
      case InUseLock::unavailable:
        hold.outcome = LockWait::unavailable;
        return hold;
      case InUseLock::held_elsewhere:
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      hold.outcome = LockWait::busy;
      return hold;
    }
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms, each cut to the time left. With a patience of 100
    // ms, tries fall at about 0, 1, 3, 7, 15, 31, 63 and 100 ms, and a zero patience gives a
    // single try.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool still_named(int fd, int dir_fd, const std::filesystem::path& name) noexcept {
  struct stat held {};
  struct stat named {};
  // A failure of either stat gives false, and a symbolic link now at the name is compared by its
  // own inode, so it never matches.
  return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool hold_as_made(int fd, const std::filesystem::path& path) noexcept {
  // Both taken and unavailable pass; only a lock held elsewhere fails.
  return lock_in_use(fd) != InUseLock::held_elsewhere && still_named(fd, AT_FDCWD, path);
}

std::expected<OpenFile, int> hold_folder_as_made(int folder_fd, const std::filesystem::path& path) noexcept {
  // O_EXCL makes an existing lock file a failure, returned as its errno.
  OpenFile lock(::openat(folder_fd, kFolderLockName.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) {
    // The clean-up of another copy removed the empty folder in the moment before.
    if (errno == ENOENT) return OpenFile();
    return std::unexpected(errno);
  }
  // A failed check drops the holder, which closes the descriptor and leaves the lock file on disk.
  if (lock_in_use(lock.get()) == InUseLock::held_elsewhere || !still_named(lock.get(), folder_fd, kFolderLockName) ||
      !still_named(folder_fd, AT_FDCWD, path)) {
    return OpenFile();
  }
  return lock;
}

// The source's path is cleared explicitly, because an owner that finds an empty path removes
// nothing.
HeldEntry::HeldEntry(HeldEntry&& other) noexcept : file(std::move(other.file)), path(std::move(other.path)) {
  other.path.clear();
}

}  // namespace file_io
