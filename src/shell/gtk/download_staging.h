// Where a download is written before it gets its name in the download folder.
//
// The web engine writes a download under names of its own beside the destination it is given (a partial
// file with a suffix, a backup with "~" of whatever it finds there) and renames its file over the
// destination at the end. Given a destination in the user's download folder, it would follow the links and
// replace the files that the user or an earlier download left under those names, and a name near the
// length limit would not fit the suffix. So the engine writes every download into a fresh private folder
// of its own, beside the download folder's files on the same file system, under a short fixed name; only
// when the file is complete is it moved to its final name, and only if that name is still free.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "files/file_io.h"
#include "files/in_use_lock.h"

namespace shell::gtk {

// The staging folders are hidden folders of the download folder named with this prefix and six
// characters that mkdtemp chooses.
inline constexpr std::string_view k_staging_prefix = ".halvix-download-";

// A staging folder that this copy of the program is using. It holds the folder's in-use lock (see
// file_io::hold_folder_as_made) for as long as it lives, so that the start-up clean-up of another copy of the
// program with the same home folder leaves it alone; when it goes it removes the folder, as long as
// nothing but the engine's own files is in it.
class StagingFolder {
 public:
  StagingFolder(StagingFolder&& other) noexcept = default;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return m_entry.path; }

 private:
  friend std::expected<StagingFolder, std::string> make_staging_folder(const std::filesystem::path& folder);
  StagingFolder(file_io::HeldEntry entry, file_io::OpenFile lock) : m_entry(std::move(entry)), m_lock(std::move(lock)) {}

  file_io::HeldEntry m_entry;
  // The folder's lock file (file_io::kFolderLockName), which holds its in-use lock.
  file_io::OpenFile m_lock;
};

// Makes a fresh staging folder (mode 0700) inside `folder`; the failure is a sentence for the log.
[[nodiscard]] std::expected<StagingFolder, std::string> make_staging_folder(const std::filesystem::path& folder);

// The file inside a staging folder that the engine is told to write.
[[nodiscard]] std::filesystem::path staged_file(const std::filesystem::path& staging);

// Gives the file `from` the name `to` unless something already has that name (a file, a folder, a
// symbolic link even when dangling): then nothing changes and the error is std::errc::file_exists. Uses a
// rename that refuses to replace, and link + unlink where the file system cannot do that.
[[nodiscard]] std::expected<void, std::error_code> move_without_replacing(const std::filesystem::path& from,
                                                                          const std::filesystem::path& to);
// The link + unlink way on its own, for file systems without a rename that refuses to replace.
[[nodiscard]] std::expected<void, std::error_code> link_without_replacing(const std::filesystem::path& from,
                                                                          const std::filesystem::path& to);

// Removes the staging folders in `folder` that downloads left when a copy of the program ended in their
// middle: folders of this user named like a staging folder, that no running copy holds, and that hold
// nothing but the engine's files. Nothing else, and no symbolic link, is touched.
void remove_leftover_staging_folders(const std::filesystem::path& folder);

}  // namespace shell::gtk
