// The few file-system operations the program needs, each reporting failure as the system error's
// display text: reading a whole file, creating a directory with its parents, and writing a file
// atomically through a temporary file that is synced and then renamed over its target.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace file_io {

// The display text of a system error number: the system's own description followed by
// " (os error N)", e.g. "Permission denied (os error 13)". Every file and directory failure of the
// program is reported in this one form.
[[nodiscard]] std::string os_error_text(int error_number);

// The failure of reading something that is not a regular file: a pipe would hold the reader until
// another program writes, and a device may never end.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The whole content of `path`; none when the file does not exist, so callers can tell a missing
// file apart from one that could not be read. Anything but a regular file (or a link to one) is
// refused with kNotRegularFile before any read, a directory with the system's own "Is a directory"
// text; a file too large for memory fails with the system's out-of-memory text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file(
    const std::filesystem::path& path);

// Creates `path` and every missing parent. An existing directory is no failure; new directories
// get the mode 0777 less the process's file-creation mask.
[[nodiscard]] std::expected<void, std::string> create_directories(const std::filesystem::path& path);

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

// Takes the in-use lock of an open file or folder without waiting.
[[nodiscard]] InUseLock lock_in_use(int fd) noexcept;

// Whether `name` in the directory `dir_fd` (AT_FDCWD for a path) is still the file or folder that `fd`
// has open, the name itself not followed when it is a symbolic link.
[[nodiscard]] bool still_named(int fd, int dir_fd, const std::filesystem::path& name) noexcept;

// Takes the in-use lock of the file or folder that this process has just made at `path` and opened as
// `fd`. False when the start-up clean-up of another copy took it for a leftover in the moment between:
// it is then that copy's to remove, and the caller makes another. Where the file system keeps no locks,
// the clean-up cannot take it either, and the caller goes on without the lock.
[[nodiscard]] bool hold_as_made(int fd, const std::filesystem::path& path) noexcept;

// What the clean-ups of leftovers may take.
enum class LeftoverKind { file, folder };

// Opens the entry `name` of the directory `dir_fd` for removal as a leftover, and holds its in-use
// lock through the returned descriptor. Only an entry of this user and of the given kind qualifies,
// never a symbolic link, and only while nobody holds its lock and the name still leads to it; -1 when
// it does not qualify. The caller closes the descriptor after removing the entry.
[[nodiscard]] int claim_leftover(int dir_fd, const char* name, LeftoverKind kind) noexcept;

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

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  // Writes all of `bytes`, continuing after short writes and interrupted calls.
  [[nodiscard]] std::expected<void, std::string> write_all(std::string_view bytes);
  // Flushes the file's data and metadata to the disk (the full-sync file control where the
  // platform has one, since a plain fsync there may leave the data in the drive's cache).
  [[nodiscard]] std::expected<void, std::string> sync();
  // Renames the file over `target` in one step; afterwards the file is closed and no longer
  // deleted. The failure text is "failed to persist temporary file: " and the system error's text.
  [[nodiscard]] std::expected<void, std::string> persist(const std::filesystem::path& target);

 private:
  TempFile(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}

  int m_fd = -1;
  std::filesystem::path m_path;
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
