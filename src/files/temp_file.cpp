/*
 * Makes temporary files under random ".tmp" names, created exclusively and locked through
 * hold_as_made, so that the start-up clean-up of another copy leaves them alone. A TempFile is
 * written, synced and then renamed into place by persist; if it is never persisted, its destructor
 * unlinks it. remove_temp_leftovers uses the same name pattern to find and remove files left by
 * ended copies.
 */
#include "files/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include "files/leftovers.h"

namespace file_io {

namespace {

// Enough attempts that a clash of random names cannot plausibly exhaust them, while a directory
// that refuses every name still fails quickly.
constexpr int kTempNameAttempts = 64;

// 62 characters picked 6 times give 62^6, about 5.7e10, names. The generator is per thread, seeded
// once from random_device, so threads share no state.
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
  // Example: ".tmpAb3xZ9" matches; ".tmpAb3x" (8 characters) and ".tmp_b3xZ9" do not.
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  return std::ranges::all_of(name.substr(4), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& dir) {
  // Starting at EEXIST means that 64 name clashes are reported as "File exists".
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::filesystem::path path = dir / random_temp_name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = errno;
      // Any other error, such as EACCES, ends the attempts at once.
      if (error != EEXIST && error != EINTR) break;
      continue;
    }
    OpenFile file(fd);
    // When the lock was lost to another copy's clean-up, the descriptor closes at the end of this
    // attempt, the file is left for that copy to remove, and the attempt counts toward the 64.
    if (hold_as_made(fd, path)) return TempFile(HeldEntry(std::move(file), std::move(path)));
  }
  return std::unexpected(os_error_text(error));
}

// The source is marked persisted, so that its destructor never unlinks.
TempFile::TempFile(TempFile&& other) noexcept
    : m_entry(std::move(other.m_entry)), m_persisted(std::exchange(other.m_persisted, true)) {}

TempFile::~TempFile() {
  // Deleted before it is closed, so that the name never stands without its lock. A failure to delete is
  // ignored: there is nobody left to report it to.
  if (!m_persisted && !m_entry.path.empty()) ::unlink(m_entry.path.c_str());
}

// Short writes advance the view: 10000 bytes written as 4096 and then 5904 take two calls.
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
    // Where the platform defines F_FULLFSYNC it replaces fsync, and it is retried on EINTR like
    // fsync.
    const int result = ::fcntl(m_entry.file.get(), F_FULLFSYNC);
#else
    const int result = ::fsync(m_entry.file.get());
#endif
    if (result == 0) return {};
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

std::expected<void, std::string> TempFile::persist(const std::filesystem::path& target) {
  // On failure nothing changes: the file keeps its temporary name and is still removed by the
  // destructor.
  if (::rename(m_entry.path.c_str(), target.c_str()) != 0) {
    return std::unexpected("failed to persist temporary file: " + os_error_text(errno));
  }
  // Without this flag, the destructor would unlink the old temporary path, which no longer names
  // this file.
  m_persisted = true;
  m_entry.file.close();
  return {};
}

void remove_temp_leftovers(const std::filesystem::path& dir) noexcept {
  // Each claimed file is unlinked by name relative to the directory's descriptor while its lock is
  // still held, and a failed unlink is ignored.
  remove_leftovers(dir, is_temp_name, LeftoverKind::file,
                   [](int dir_fd, const char* name, const Claim&) { ::unlinkat(dir_fd, name, 0); });
}

}  // namespace file_io
