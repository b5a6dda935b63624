#include "shell/gtk/download_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace shell::gtk {
namespace {

// mkdtemp replaces exactly these six characters.
constexpr std::string_view k_staging_suffix = "XXXXXX";

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<std::filesystem::path, std::string> make_staging_folder(const std::filesystem::path& folder) {
  // mkdtemp makes the folder with mode 0700 under a name nobody had, and never reuses what is there (a
  // folder, or a link planted under a guessed name).
  std::string pattern = (folder / (std::string(k_staging_prefix) + std::string(k_staging_suffix))).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("a download could not be prepared in " + folder.string() + ": " + std::strerror(errno));
  }
  return std::filesystem::path(pattern);
}

std::filesystem::path staged_file(const std::filesystem::path& staging) {
  // Short and fixed: the engine adds its own suffixes to it, which a long final name would not leave room
  // for.
  return staging / "file";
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

void remove_staging_folder(const std::filesystem::path& staging) {
  if (staging.empty()) return;
  // remove_all removes symbolic links themselves and never what they point to.
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
}

void remove_leftover_staging_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return;
    const std::string name = it->path().filename().string();
    if (name.size() != k_staging_prefix.size() + k_staging_suffix.size() || !name.starts_with(k_staging_prefix)) {
      continue;
    }
    // Only a real folder of this user: never a link under such a name, nor another user's folder.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    remove_staging_folder(it->path());
  }
}

}  // namespace shell::gtk
