#include "files/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace file_io {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Enough attempts that a clash of random names cannot plausibly exhaust them, while a directory
// that refuses every name still fails quickly.
constexpr int kTempNameAttempts = 64;

std::string random_temp_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(generator)];
  return name;
}

// Whether `name` is one that random_temp_name gives.
bool is_temp_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  return std::ranges::all_of(name.substr(4), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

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
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  }
  if (stamp != nullptr) *stamp = stamp_from(info);
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
    return std::unexpected(std::string(kNotRegularFile));
  }

  std::string content;
  try {
    if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    for (;;) {
      const std::size_t old_size = content.size();
      content.resize(old_size + kReadChunk);
      const ssize_t got = ::read(fd, content.data() + old_size, kReadChunk);
      if (got < 0) {
        const int error = errno;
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

std::expected<void, std::string> create_directories(const std::filesystem::path& path) {
  // Walks up only as far as directories are missing, so a deep existing path costs one call.
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    const std::filesystem::path parent = path.parent_path();
    if (parent != path) {
      if (auto made = file_io::create_directories(parent); !made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      error = errno;
    }
  }
  // Another process may have created it meanwhile, or it existed from the start.
  if (is_existing_directory(path)) return {};
  return std::unexpected(os_error_text(error));
}

OpenFile::OpenFile(OpenFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

void OpenFile::close() noexcept {
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

std::optional<std::vector<std::string>> list_names(int dir_fd) {
  // A descriptor of its own for the listing, which closedir closes, so that the caller's stays open and
  // keeps its reading position.
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return std::nullopt;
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
  if (errno != 0) return std::nullopt;
  return names;
}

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
    hold.file = OpenFile(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  } while (!hold.file && errno == EINTR);
  if (!hold.file) return std::unexpected(os_error_text(errno));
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
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool still_named(int fd, int dir_fd, const std::filesystem::path& name) noexcept {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool hold_as_made(int fd, const std::filesystem::path& path) noexcept {
  return lock_in_use(fd) != InUseLock::held_elsewhere && still_named(fd, AT_FDCWD, path);
}

std::expected<OpenFile, int> hold_folder_as_made(int folder_fd, const std::filesystem::path& path) noexcept {
  OpenFile lock(::openat(folder_fd, kFolderLockName.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) {
    // The clean-up of another copy removed the empty folder in the moment before.
    if (errno == ENOENT) return OpenFile();
    return std::unexpected(errno);
  }
  if (lock_in_use(lock.get()) == InUseLock::held_elsewhere || !still_named(lock.get(), folder_fd, kFolderLockName) ||
      !still_named(folder_fd, AT_FDCWD, path)) {
    return OpenFile();
  }
  return lock;
}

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

HeldEntry::HeldEntry(HeldEntry&& other) noexcept : file(std::move(other.file)), path(std::move(other.path)) {
  other.path.clear();
}

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& dir) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::filesystem::path path = dir / random_temp_name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = errno;
      if (error != EEXIST && error != EINTR) break;
      continue;
    }
    OpenFile file(fd);
    if (hold_as_made(fd, path)) return TempFile(HeldEntry(std::move(file), std::move(path)));
  }
  return std::unexpected(os_error_text(error));
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_entry(std::move(other.m_entry)), m_persisted(std::exchange(other.m_persisted, true)) {}

TempFile::~TempFile() {
  // Deleted before it is closed, so that the name never stands without its lock. A failure to delete is
  // ignored: there is nobody left to report it to.
  if (!m_persisted && !m_entry.path.empty()) ::unlink(m_entry.path.c_str());
}

std::expected<void, std::string> TempFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(m_entry.file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> TempFile::sync() {
  for (;;) {
#ifdef F_FULLFSYNC
    const int result = ::fcntl(m_entry.file.get(), F_FULLFSYNC);
#else
    const int result = ::fsync(m_entry.file.get());
#endif
    if (result == 0) return {};
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

std::expected<void, std::string> TempFile::persist(const std::filesystem::path& target) {
  if (::rename(m_entry.path.c_str(), target.c_str()) != 0) {
    return std::unexpected("failed to persist temporary file: " + os_error_text(errno));
  }
  m_persisted = true;
  m_entry.file.close();
  return {};
}

void remove_temp_leftovers(const std::filesystem::path& dir) noexcept {
  remove_leftovers(dir, is_temp_name, LeftoverKind::file,
                   [](int dir_fd, const char* name, const Claim&) { ::unlinkat(dir_fd, name, 0); });
}

void sync_directory(const std::filesystem::path& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace file_io
