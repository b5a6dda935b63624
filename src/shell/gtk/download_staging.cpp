#include "shell/gtk/download_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "files/file_io.h"
#include "files/in_use_lock.h"
#include "files/leftovers.h"

namespace shell::gtk {
namespace {

// mkdtemp replaces exactly these six characters.
constexpr std::string_view k_staging_suffix = "XXXXXX";
// The name of the staged file in every staging folder.
constexpr std::string_view k_staged_name = "file";
// Enough attempts that the clean-up of another copy cannot plausibly take every fresh folder first.
constexpr int k_staging_attempts = 16;

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_staging_name(std::string_view name) {
  return name.size() == k_staging_prefix.size() + k_staging_suffix.size() && name.starts_with(k_staging_prefix);
}

// Whether `name` is one that the engine gives the files it writes in a staging folder: the staged file
// itself (which it makes first, empty, to hold the name), the file it writes with ".wkdownload" added,
// and a backup with "~" of either, were a file of that name already there.
bool is_engine_file_name(std::string_view name) {
  if (!name.starts_with(k_staged_name)) return false;
  name.remove_prefix(k_staged_name.size());
  if (name.ends_with('~')) name.remove_suffix(1);
  return name.empty() || name == ".wkdownload";
}

// Empties the staging folder open as `fd`, whose in-use lock the caller holds, if it holds nothing but
// the engine's files and the folder's lock file: regular files of this user under those names. Anything
// else (a file of the user's, a folder, a link) keeps the folder as it is. The lock file goes last, so that
// the folder is marked in use for as long as anything of the download is in it. Whether it is empty now.
bool empty_if_only_engine_files(int fd) noexcept {
  try {
    const auto names = file_io::list_names(fd);
    if (!names) return false;
    for (const std::string& name : *names) {
      struct stat info {};
      if (!(is_engine_file_name(name) || name == file_io::kFolderLockName) ||
          ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
          info.st_uid != ::geteuid()) {
        return false;
      }
    }
    bool emptied = true;
    for (const std::string& name : *names) {
      if (name != file_io::kFolderLockName && ::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) emptied = false;
    }
    if (::unlinkat(fd, file_io::kFolderLockName.data(), 0) != 0 && errno != ENOENT) emptied = false;
    return emptied;
  } catch (const std::bad_alloc&) {
    // Out of memory for a few names: the folder stays for the clean-up at a later start.
    return false;
  }
}

}  // namespace

StagingFolder::~StagingFolder() {
  const int fd = m_entry.file.get();
  if (fd < 0) return;
  // Removed while the lock is still held, so that no clean-up of another copy works on it meanwhile; and
  // only while the name still leads to this folder, so that nothing else of that name is removed.
  if (empty_if_only_engine_files(fd)) {
    if (file_io::still_named(fd, AT_FDCWD, m_entry.path)) (void)::rmdir(m_entry.path.c_str());
  } else {
    // The folder stays for its owner to look at; the program's own lock file has no business there.
    (void)::unlinkat(fd, file_io::kFolderLockName.data(), 0);
  }
}

std::expected<StagingFolder, std::string> make_staging_folder(const std::filesystem::path& folder) {
  const std::string pattern = (folder / (std::string(k_staging_prefix) + std::string(k_staging_suffix))).string();
  int error = 0;
  for (int attempt = 0; attempt < k_staging_attempts; ++attempt) {
    // mkdtemp makes the folder with mode 0700 under a name nobody had, and never reuses what is there (a
    // folder, or a link planted under a guessed name).
    std::string path = pattern;
    if (::mkdtemp(path.data()) == nullptr) {
      return std::unexpected("a download could not be prepared in " + folder.string() + ": " + std::strerror(errno));
    }
    file_io::OpenFile folder_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd) {
      error = errno;
      // The clean-up of another copy removed the empty folder in the moment before it was opened.
      if (error == ENOENT) continue;
      (void)::rmdir(path.c_str());
      break;
    }
    auto lock = file_io::hold_folder_as_made(folder_fd.get(), path);
    if (!lock) {
      error = lock.error();
      (void)::rmdir(path.c_str());
      break;
    }
    if (*lock) return StagingFolder(file_io::HeldEntry(std::move(folder_fd), std::move(path)), std::move(*lock));
    error = EBUSY;
  }
  return std::unexpected("a download could not be prepared in " + folder.string() + ": " + std::strerror(error));
}

std::filesystem::path staged_file(const std::filesystem::path& staging) {
  // Short and fixed: the engine adds its own suffixes to it, which a long final name would not leave room
  // for.
  return staging / k_staged_name;
}

std::expected<void, std::error_code> move_without_replacing(const std::filesystem::path& from,
                                                            const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  // Some file systems (and kernels before 3.15) cannot rename without replacing; a hard link can be made
  // only under a free name there as well.
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return link_without_replacing(from, to);
  return std::unexpected(std::error_code(error, std::system_category()));
}

std::expected<void, std::error_code> link_without_replacing(const std::filesystem::path& from,
                                                            const std::filesystem::path& to) {
  // link() fails with EEXIST whatever has the name, a dangling symbolic link included, and follows no link.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  // The file has its final name now; a staged name that cannot be dropped goes with its staging folder.
  (void)::unlink(from.c_str());
  return {};
}

void remove_leftover_staging_folders(const std::filesystem::path& folder) {
  // Only a real folder of this user that no running copy holds: never a link under such a name, another
  // user's folder, nor the folder of a download under way in another copy.
  file_io::remove_leftovers(folder, is_staging_name, file_io::LeftoverKind::folder,
                            [](int dir_fd, const char* name, const file_io::Claim& claim) {
                              if (empty_if_only_engine_files(claim.entry.get())) {
                                (void)::unlinkat(dir_fd, name, AT_REMOVEDIR);
                              }
                            });
}

}  // namespace shell::gtk
