// The file helpers that the program and its shell share: here, the in-use lock through which copies of the
// program keep their temporary files and folders apart from what ended copies left behind.
#include "files/file_io.h"
#include "files/in_use_lock.h"
#include "files/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace {

// Where the in-use lock is emulated by byte-range locks (NFS), an exclusive lock needs a descriptor open
// for writing: taken through a read-only one it fails there, and a leftover would stay for good. There is
// no NFS mount here, so the test looks at the descriptor through which each claim holds its lock.
TEST(Leftovers, EachClaimHoldsItsLockThroughADescriptorOpenForWriting) {
  test_support::TempDir tmp;
  tmp.write(".tmpAAAAAA", "left by an ended copy");
  tmp.write("ended-folder/" + std::string(file_io::kFolderLockName), "");
  struct Case {
    const char* name;
    file_io::LeftoverKind kind;
  };
  for (const Case& c : {Case{".tmpAAAAAA", file_io::LeftoverKind::file},
                        Case{"ended-folder", file_io::LeftoverKind::folder}}) {
    SCOPED_TRACE(c.name);
    int access = -1;
    file_io::remove_leftovers(tmp.path(), [&](std::string_view name) { return name == c.name; }, c.kind,
                              [&](int, const char*, const file_io::Claim& claim) {
                                access = ::fcntl(claim.lock_fd(), F_GETFL) & O_ACCMODE;
                              });
    EXPECT_EQ(access, O_RDWR);
  }
}

// A folder that a copy has made holds its lock through its lock file, open for writing; the clean-up of
// another copy cannot take it, and once the folder's maker lets go, it can.
TEST(Leftovers, AFolderIsHeldThroughItsLockFile) {
  test_support::TempDir tmp;
  const auto folder = tmp / "made";
  std::filesystem::create_directory(folder);
  const file_io::OpenFile folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto held = file_io::hold_folder_as_made(folder_fd.get(), folder);
  ASSERT_TRUE(held.has_value()) << held.error();
  ASSERT_TRUE(*held);
  EXPECT_EQ(::fcntl(held->get(), F_GETFL) & O_ACCMODE, O_RDWR);

  bool claimed = false;
  const auto claim = [&] {
    claimed = false;
    file_io::remove_leftovers(tmp.path(), [](std::string_view name) { return name == "made"; },
                              file_io::LeftoverKind::folder,
                              [&](int, const char*, const file_io::Claim&) { claimed = true; });
    return claimed;
  };
  EXPECT_FALSE(claim());
  held->close();
  EXPECT_TRUE(claim());
}

}  // namespace
