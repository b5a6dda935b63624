// The folders and the cookie database of a browser data store, kept to their owner: the store holds the
// user's sign-in cookies and site storage, which no other user of the machine may read.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "files/file_io.h"

namespace shell::gtk {

using file_io::OpenFile;

// Makes `own`/`names`[0]/`names`[1]/... a folder that only its owner may list, enter or change, and opens
// it. `own` is the program's own data or cache folder; it and the XDG base folder it is in are the user's
// choice, and may be symbolic links (to a folder moved to another disk): the base folder is made when
// missing and taken as it is, and `own` is made with mode 0700 when missing and followed when it is a
// link. Each folder of `names` below it is made with mode 0700 when missing and is never reached through a
// link. Every existing folder from `own` down, `own` wherever its link leads, must be a folder of this
// user, and loses whatever its group and others may do, while its owner's own permissions stay as they
// are. The last one must be one the program may list, enter and write. The message names the folder and
// gives the system's reason; for `own` behind a link that leads nowhere, that link.
[[nodiscard]] std::expected<OpenFile, std::string> owners_only_folder(const std::filesystem::path& own,
                                                                    std::span<const std::string> names);

// Makes the SQLite database `name` in the open `folder` (whose path is `path`) a file that only its owner
// may read or write, creating it empty with mode 0600 when it is missing, so that whoever opens it next
// (SQLite makes its journal files with the database's mode) finds it so. The journal files an earlier run
// left beside it are narrowed the same way. Each must be a regular file of this user, never a link.
[[nodiscard]] std::expected<void, std::string> owners_only_database(const OpenFile& folder,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view name);

}  // namespace shell::gtk
