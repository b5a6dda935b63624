// The few file-system operations that the program and its shell need, each reporting failure as the
// system error's display text: reading a whole file, creating a directory with its parents, listing a
// folder, writing a file atomically through a temporary file that is synced and then renamed over its
// target, and the in-use lock with which copies of the program keep their temporary files and folders
// apart from what an ended copy left behind. Nothing here knows the program or the platform's toolkit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace file_io {

// The display text of a system error number: the system's own description followed by
// " (os error N)", e.g. "Permission denied (os error 13)". Every file and directory failure of the
// program is reported in this one form.
[[nodiscard]] std::string os_error_text(int error_number);

// The failure of reading something that is not a regular file: a pipe would hold the reader until
// another program writes, and a device may never end.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// What tells one version of a file from another without reading it: a file replaced by a rename is
// another file (device and inode), and one written in place has another size or time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (a symbolic link followed); none when nothing has that name.
[[nodiscard]] std::expected<std::optional<FileStamp>, std::string> stamp_of(const std::filesystem::path& path);

// The whole content of `path`; none when the file does not exist, so callers can tell a missing
// file apart from one that could not be read. Anything but a regular file (or a link to one) is
// refused with kNotRegularFile before any read, a directory with the system's own "Is a directory"
// text; a file too large for memory fails with the system's out-of-memory text. When `stamp` is given
// it receives the stamp of the very file that was read.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path,
                                                                             FileStamp* stamp = nullptr);

// Creates `path` and every missing parent. An existing directory is no failure; new directories
// get the mode 0777 less the process's file-creation mask.
[[nodiscard]] std::expected<void, std::string> create_directories(const std::filesystem::path& path);

// An open file descriptor, closed with its holder.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : m_fd(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  ~OpenFile();

  [[nodiscard]] int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  // Closes the descriptor now rather than with the holder.
  void close() noexcept;

 private:
  int m_fd = -1;
};

// The names in the open folder `dir_fd`, "." and ".." left out; none when it cannot be read to the end.
// The folder's descriptor stays open and its own reading position is not used.
[[nodiscard]] std::optional<std::vector<std::string>> list_names(int dir_fd);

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

// A file or folder that this process made, open and holding its in-use lock, with the path it was made
// under. Moving one leaves the source empty, so that only one holder ever removes the entry.
struct HeldEntry {
  HeldEntry(OpenFile held, std::filesystem::path made_at) : file(std::move(held)), path(std::move(made_at)) {}
  HeldEntry(HeldEntry&& other) noexcept;
  HeldEntry& operator=(HeldEntry&&) = delete;

  OpenFile file;
  std::filesystem::path path;
};

// A new file in a given directory, named ".tmp" and six random letters and digits, created
// exclusively with mode 0600 and held with the in-use lock for as long as the object lives. It is
// closed and deleted when the object goes away unless it was moved over its target with `persist`.
class TempFile {
 public:
  [[nodiscard]] static std::expected<TempFile, std::string> create(const std::filesystem::path& dir);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  [[nodiscard]] const std::filesystem::path& path() const { return m_entry.path; }

  // Writes all of `bytes`, continuing after short writes and interrupted calls.
  [[nodiscard]] std::expected<void, std::string> write_all(std::string_view bytes);
  // Flushes the file's data and metadata to the disk (the full-sync file control where the
  // platform has one, since a plain fsync there may leave the data in the drive's cache).
  [[nodiscard]] std::expected<void, std::string> sync();
  // Renames the file over `target` in one step; afterwards the file is closed and no longer
  // deleted. The failure text is "failed to persist temporary file: " and the system error's text.
  [[nodiscard]] std::expected<void, std::string> persist(const std::filesystem::path& target);

 private:
  explicit TempFile(HeldEntry entry) : m_entry(std::move(entry)) {}

  HeldEntry m_entry;
  bool m_persisted = false;
};

// Removes the files that TempFile::create names (".tmp" and six letters or digits) from `dir`: a
// write sequence that was killed before its rename leaves one behind, and nothing else ever would.
// Only regular files of this user that no copy of the program holds are removed; directories, links,
// a file in use and every other name stay. Failures are ignored, since a leftover costs only space.
void remove_temp_leftovers(const std::filesystem::path& dir) noexcept;

// Flushes a directory's entries to the disk so that a rename inside it survives a power loss.
// Best effort: some file systems refuse to sync a directory, and the rename has happened anyway.
void sync_directory(const std::filesystem::path& dir) noexcept;

}  // namespace file_io
