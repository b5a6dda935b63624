#include "shell/gtk/store_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <utility>

namespace shell::gtk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_another_owner = "it belongs to another user";
constexpr std::string_view k_a_link = "it is a symbolic link";
constexpr std::string_view k_not_a_file = "it is not a regular file";

// The system's reason for `error`; a link met where none may be gets a plainer one than "Too many levels
// of symbolic links".
std::string reason(int error) { return error == ELOOP ? std::string(k_a_link) : std::string(g_strerror(error)); }

std::string folder_failure(const fs::path& path, std::string_view what, std::string_view why) {
  return "the folder " + path.string() + " cannot be " + std::string(what) + ": " + std::string(why);
}

std::string file_failure(const fs::path& path, std::string_view why) {
  return "the file " + path.string() + " cannot be used: " + std::string(why);
}

// Takes from an existing entry whatever its group and others may do; one the program made gets exactly
// `made_mode`, whatever the umask took from it. The owner's own permissions of an existing entry stay:
// one that its owner may not use is reported as unusable, not quietly opened up.
bool narrow(int fd, const struct stat& info, bool made, mode_t made_mode) {
  const mode_t wanted = made ? made_mode : (info.st_mode & made_mode);
  return (info.st_mode & 07777) == wanted || ::fchmod(fd, wanted) == 0;
}

// Whether a folder may be reached through a symbolic link in its place.
enum class Link { followed, refused };

// The folder `name` of the open folder `parent`, made with mode 0700 when it is missing, then opened
// (through a link in its place only when `link` allows it) and narrowed to its owner.
std::expected<OpenFile, std::string> enter(int parent, const std::string& name, const fs::path& path, Link link) {
  bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return std::unexpected(folder_failure(path, "made", reason(errno)));
  const int no_link = link == Link::refused ? O_NOFOLLOW : 0;
  OpenFile folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | no_link | O_CLOEXEC));
  if (!folder) {
    int error = errno;
    // A link to a folder fails as "Not a directory", which would send the user looking in the wrong place.
    struct stat entry {};
    if (link == Link::refused && ::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(entry.st_mode)) {
      error = ELOOP;
    }
    return std::unexpected(folder_failure(path, "used", reason(error)));
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return std::unexpected(folder_failure(path, "used", reason(errno)));
  if (info.st_uid != ::geteuid()) return std::unexpected(folder_failure(path, "used", k_another_owner));
  if (!narrow(folder.get(), info, made, 0700)) {
    return std::unexpected(folder_failure(path, "kept private", reason(errno)));
  }
  return folder;
}

}  // namespace

std::expected<OpenFile, std::string> owners_only_folder(const fs::path& own, std::span<const std::string> names) {
  // A user who moved the program's folder to another disk left a link in its place, as one may for the
  // XDG base folder itself; those are followed, and only what the program keeps inside is never reached
  // through one. A link that leads nowhere (a disk not mounted) is said to be one, and nothing is made
  // in its place.
  if (auto link = file_io::dangling_link(own)) {
    return std::unexpected(folder_failure(own, "reached", link->string() + " leads to a folder that is not there"));
  }
  if (const fs::path base = own.parent_path(); !base.empty() && g_mkdir_with_parents(base.c_str(), 0700) != 0) {
    return std::unexpected(folder_failure(base, "made", g_strerror(errno)));
  }
  auto opened = enter(AT_FDCWD, own.string(), own, Link::followed);
  if (!opened) return std::unexpected(opened.error());
  OpenFile folder = std::move(*opened);
  fs::path path = own;
  for (const std::string& name : names) {
    path /= name;
    auto inner = enter(folder.get(), name, path, Link::refused);
    if (!inner) return std::unexpected(inner.error());
    folder = std::move(*inner);
  }
  // The engine lists, reads and writes the last folder; should its owner's own permissions forbid that,
  // the folder cannot be used.
  if (::faccessat(folder.get(), ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(folder_failure(path, "used", g_strerror(errno)));
  }
  return folder;
}

std::expected<void, std::string> owners_only_database(const OpenFile& folder, const fs::path& path,
                                                      std::string_view name) {
  // SQLite's journal files of the database, which hold its pages while it writes.
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string entry = std::string(name) + std::string(suffix);
    const fs::path entry_path = path / entry;
    const bool database = suffix.empty();
    OpenFile file;
    bool made = false;
    if (database) {
      file = OpenFile(::openat(folder.get(), entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      made = static_cast<bool>(file);
      if (!made && errno != EEXIST) return std::unexpected(file_failure(entry_path, reason(errno)));
    }
    if (!file) {
      // O_NONBLOCK: a named pipe in the file's place must not hold the program up; it is refused below.
      file = OpenFile(::openat(folder.get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file && errno == ENOENT && !database) continue;
      if (!file) return std::unexpected(file_failure(entry_path, reason(errno)));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(file_failure(entry_path, reason(errno)));
    if (!S_ISREG(info.st_mode)) return std::unexpected(file_failure(entry_path, k_not_a_file));
    if (info.st_uid != ::geteuid()) return std::unexpected(file_failure(entry_path, k_another_owner));
    if (!narrow(file.get(), info, made, 0600)) return std::unexpected(file_failure(entry_path, reason(errno)));
  }
  return {};
}

}  // namespace shell::gtk
