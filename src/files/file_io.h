// The plain file-system operations that the program and its shell need, each reporting failure as the
// system error's display text: reading a whole file and its stamp, creating a directory with its parents,
// an open descriptor's holder, listing a folder, and syncing a folder's entries. Nothing here knows the
// program or the platform's toolkit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

// The symbolic link that stands for `path`, or for a folder it is in, and leads nowhere: the nearest of
// `path` and its parents that exists, when it is a link whose target is missing (a disk not mounted, a
// network home not reached). None when that nearest entry is anything else, since then a missing `path`
// is only not made yet.
[[nodiscard]] std::optional<std::filesystem::path> dangling_link(const std::filesystem::path& path);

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

// Flushes a directory's entries to the disk so that a rename inside it survives a power loss.
// Best effort: some file systems refuse to sync a directory, and the rename has happened anyway.
void sync_directory(const std::filesystem::path& dir) noexcept;

}  // namespace file_io
