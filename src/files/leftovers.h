// The clean-up of what ended copies of the program left behind: an entry is claimed for removal only
// while nobody holds its in-use lock (files/in_use_lock.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "files/file_io.h"

namespace file_io {

// What the clean-ups of leftovers may take.
enum class LeftoverKind { file, folder };

// A leftover claimed for removal: the entry itself, and for a folder its lock file when it has one.
struct Claim {
  OpenFile entry;
  OpenFile lock;

  // The descriptor that holds the in-use lock.
  [[nodiscard]] int lock_fd() const { return lock ? lock.get() : entry.get(); }
  explicit operator bool() const { return static_cast<bool>(entry); }
};

// Opens the entry `name` of the directory `dir_fd` for removal as a leftover, and holds its in-use
// lock. Only an entry of this user and of the given kind qualifies, never a symbolic link, and only while
// nobody holds its lock and the name still leads to it; an empty claim when it does not qualify. A folder
// without a lock file is held by nobody: a running copy makes it before it uses the folder. The caller
// removes the entry before the claim goes.
[[nodiscard]] Claim claim_leftover(int dir_fd, const char* name, LeftoverKind kind) noexcept;

// The clean-up of what ended copies left in `dir`: every entry whose name `is_candidate` accepts and
// that claim_leftover gives for `kind` is handed to `remove` (the directory's descriptor, the name and
// the claim), while its lock is held. Failures are ignored, since a leftover costs only space and the
// next start tries again.
void remove_leftovers(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& is_candidate,
                      LeftoverKind kind,
                      const std::function<void(int, const char*, const Claim&)>& remove) noexcept;

}  // namespace file_io
