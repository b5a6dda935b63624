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

// A new file in a given directory, named ".tmp" and six random letters and digits, created
// exclusively with mode 0600. It is closed and deleted when the object goes away unless it was
// moved over its target with `persist`.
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
// Only regular files are removed; directories, links and every other name stay. Failures are
// ignored, since a leftover costs only space.
void remove_temp_leftovers(const std::filesystem::path& dir) noexcept;

// Flushes a directory's entries to the disk so that a rename inside it survives a power loss.
// Best effort: some file systems refuse to sync a directory, and the rename has happened anyway.
void sync_directory(const std::filesystem::path& dir) noexcept;

}  // namespace file_io
