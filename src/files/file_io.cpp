/*
 * Carries out the plain file operations directly on POSIX calls, turning each failure's errno into
 * text through os_error_text. read_file opens without blocking, takes the stamp from the same
 * descriptor it reads, refuses anything but a regular file, and reads in fixed chunks until the
 * end. dangling_link and create_directories both walk up a path's parents: the first to find the
 * nearest existing entry, the second only while mkdir reports a missing parent. OpenFile owns one
 * descriptor, with -1 meaning none, and a move hands it over. list_names and sync_directory each
 * open a descriptor of their own and close it before returning.
 */
#include "files/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace file_io {

namespace {

// The string grows by this much before each read and is trimmed back to what actually arrived.
constexpr std::size_t kReadChunk = 64 * 1024;

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Each time is seconds times 1'000'000'000 plus nanoseconds, e.g. 2 s and 5 ns give 2'000'000'005.
// A signed 64-bit count holds about 292 years either side of the epoch.
FileStamp stamp_from(const struct stat& info) {
  return FileStamp{
      .device = static_cast<std::uint64_t>(info.st_dev),
      .inode = static_cast<std::uint64_t>(info.st_ino),
      .size = static_cast<std::int64_t>(info.st_size),
      .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      .changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
  };
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) +
         ")";
}

// stat follows links, so a dangling link also fails with ENOENT and reads as no file; any other
// error, such as EACCES, becomes the failure text.
std::expected<std::optional<FileStamp>, std::string> stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<FileStamp>{};
    return std::unexpected(os_error_text(errno));
  }
  return stamp_from(info);
}

std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path,
                                                                FileStamp* stamp) {
  int fd = -1;
  do {
    // Without O_NONBLOCK, opening a named pipe would wait until some other program opens it for
    // writing; the type check below then refuses it.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_error_text(errno));
  }

  struct stat info {};
  // errno is saved before close, since close may overwrite it.
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  }
  // The stamp is written before the type check, so even a refused directory or pipe fills it.
  if (stamp != nullptr) *stamp = stamp_from(info);
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
    return std::unexpected(std::string(kNotRegularFile));
  }

  std::string content;
  try {
    // st_size is only a hint: the loop reads until read returns 0, so a file that grows or shrinks
    // after fstat is still read to its end.
    if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    for (;;) {
      const std::size_t old_size = content.size();
      // Example: a 100000-byte file takes 65536 bytes on the first read and 34464 on the second,
      // leaving 100000; the third read returns 0 and ends the loop.
      content.resize(old_size + kReadChunk);
      const ssize_t got = ::read(fd, content.data() + old_size, kReadChunk);
      if (got < 0) {
        const int error = errno;
        // The unfilled chunk is dropped before a retry, so that interrupted reads do not leave
        // zero bytes in the content.
        content.resize(old_size);
        if (error == EINTR) continue;
        ::close(fd);
        return std::unexpected(os_error_text(error));
      }
      content.resize(old_size + static_cast<std::size_t>(got));
      if (got == 0) break;
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return std::unexpected(os_error_text(ENOMEM));
  } catch (const std::length_error&) {
    // A size beyond what a string can hold is the same failure: the file does not fit in memory.
    ::close(fd);
    return std::unexpected(os_error_text(ENOMEM));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(content)};
}

// Example: for "/mnt/disk/notes", where /mnt/disk is a link to a missing target, lstat of notes
// fails with ENOENT, lstat of /mnt/disk succeeds, and stat of it fails with ENOENT, so /mnt/disk
// is returned.
std::optional<std::filesystem::path> dangling_link(const std::filesystem::path& path) {
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat entry {};
    if (::lstat(at.c_str(), &entry) == 0) {
      struct stat target {};
      if (S_ISLNK(entry.st_mode) && ::stat(at.c_str(), &target) != 0 && errno == ENOENT) return at;
      return std::nullopt;
    }
    // Any error but ENOENT ends the search without an answer; "/" is its own parent, so the walk
    // stops there, and a relative path stops once its parent is empty.
    if (errno != ENOENT || at == at.parent_path()) return std::nullopt;
  }
  return std::nullopt;
}

std::expected<void, std::string> create_directories(const std::filesystem::path& path) {
  // Walks up only as far as directories are missing, so a deep existing path costs one call.
  if (path.empty()) return {};
  // Example: for "/a/b/c" with only /a existing, mkdir of c fails with ENOENT, the recursion makes
  // b, and the second mkdir of c succeeds.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    const std::filesystem::path parent = path.parent_path();
    if (parent != path) {
      // A parent's failure is returned as it stands, with the parent's error text.
      if (auto made = file_io::create_directories(parent); !made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      error = errno;
    }
  }
  // Another process may have created it meanwhile, or it existed from the start.
  if (is_existing_directory(path)) return {};
  // The reported error is the last mkdir's, e.g. "File exists" when a regular file holds the name.
  return std::unexpected(os_error_text(error));
}

// The source is left at -1, so only one holder ever closes the descriptor.
OpenFile::OpenFile(OpenFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before taking the other's, and a move onto itself is skipped
    // so that it does not close its own.
    close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

void OpenFile::close() noexcept {
  // The member is set to -1 before the call, so a second close() does nothing; the result of close
  // is not looked at.
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

std::optional<std::vector<std::string>> list_names(int dir_fd) {
  // A descriptor of its own for the listing, which closedir closes, so that the caller's stays open and
  // keeps its reading position.
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return std::nullopt;
  // Once fdopendir succeeds, closedir owns listing_fd; when it fails, the descriptor is closed
  // here by hand.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    ::close(listing_fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir tells its end from its failure only by errno.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // A null entry with errno still 0 is the end of the listing; any other value means readdir
  // failed partway.
  if (errno != 0) return std::nullopt;
  return names;
}

// Failing to open the folder, or an fsync error other than EINTR, ends quietly; EINTR retries the
// fsync.
void sync_directory(const std::filesystem::path& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace file_io
