// The in-use lock with which copies of the program keep the temporary files and folders they work in
// apart from what an ended copy left behind, and the lock file through which copies take turns at a
// shared file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "files/file_io.h"

namespace file_io {

// Copies of the program started from other logins of the same user share its data and download
// folders. Each copy keeps an exclusive lock (flock) on every temporary file or folder it works in,
// from the moment it makes it until it is done with it, so that the start-up clean-up of another copy
// can tell what a running copy is using from what an ended one left behind: the kernel lets the lock go
// with the last descriptor however the process ends.
enum class InUseLock {
  taken,           // this descriptor holds it now
  held_elsewhere,  // another open descriptor holds it: a copy is using the entry, or cleaning it up
  unavailable,     // the file system keeps no such locks; nobody can take it
};

// Takes the in-use lock of an open file or folder without waiting. On a file system that emulates
// these locks with byte-range locks (NFS), an exclusive lock needs a descriptor open for writing.
[[nodiscard]] InUseLock lock_in_use(int fd) noexcept;

// Whether `name` in the directory `dir_fd` (AT_FDCWD for a path) is still the file or folder that `fd`
// has open, the name itself not followed when it is a symbolic link.
[[nodiscard]] bool still_named(int fd, int dir_fd, const std::filesystem::path& name) noexcept;

// Takes the in-use lock of the file or folder that this process has just made at `path` and opened as
// `fd`. False when the start-up clean-up of another copy took it for a leftover in the moment between:
// it is then that copy's to remove, and the caller makes another. Where the file system keeps no locks,
// the clean-up cannot take it either, and the caller goes on without the lock.
[[nodiscard]] bool hold_as_made(int fd, const std::filesystem::path& path) noexcept;

// The outcome of waiting for the lock of a lock file.
enum class LockWait {
  taken,        // the returned descriptor holds it
  busy,         // another descriptor held it for the whole wait
  unavailable,  // the file system keeps no such locks: nobody holds it, and the caller goes on without
};

// Waits up to `patience` for the exclusive lock of the file at `path`, made (mode 0600) when missing and
// kept afterwards: its existence means nothing, only the lock does, and the kernel lets the lock go with
// the last descriptor however the process ends. The file is opened for reading and writing, since a file
// system that emulates these locks with byte-range locks (NFS) grants an exclusive one only then. Fails
// with the system error's text when the file cannot be opened.
struct LockHold {
  OpenFile file;
  LockWait outcome = LockWait::busy;
};
[[nodiscard]] std::expected<LockHold, std::string> lock_file(const std::filesystem::path& path,
                                                            std::chrono::milliseconds patience);

// A folder cannot be opened for writing, so its in-use lock is held on a file of this name inside it,
// which the copy that made the folder makes at once and removes with the folder.
inline constexpr std::string_view kFolderLockName = ".in-use";

// Takes the in-use lock of the folder that this process has just made at `path` and opened as
// `folder_fd`, by making its lock file and locking that. An empty holder when the start-up clean-up of
// another copy took the folder for a leftover in the moment between (the caller then makes another);
// the system error's number when the lock file cannot be made. Where the file system keeps no locks, the
// lock file comes without the lock, as hold_as_made goes on without it.
[[nodiscard]] std::expected<OpenFile, int> hold_folder_as_made(int folder_fd, const std::filesystem::path& path) noexcept;

// A file or folder that this process made, open and holding its in-use lock, with the path it was made
// under. Moving one leaves the source empty, so that only one holder ever removes the entry.
struct HeldEntry {
  HeldEntry(OpenFile held, std::filesystem::path made_at) : file(std::move(held)), path(std::move(made_at)) {}
  HeldEntry(HeldEntry&& other) noexcept;
  HeldEntry& operator=(HeldEntry&&) = delete;

  OpenFile file;
  std::filesystem::path path;
};

}  // namespace file_io
