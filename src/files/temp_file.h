// Writing a file atomically: a temporary file beside its target, held with the in-use lock, written,
// synced and renamed over the target; and the clean-up of the temporary files that a killed write left.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "files/in_use_lock.h"

namespace file_io {

// A new file in a given directory, named ".tmp" and six random letters and digits, created
// exclusively with mode 0600 and held with the in-use lock for as long as the object lives. It is
// closed and deleted when the object goes away unless it was moved over its target with `persist`.
class TempFile {
 public:
  [[nodiscard]] static std::expected<TempFile, std::string> create(const std::filesystem::path& dir);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  [[nodiscard]] const std::filesystem::path& path() const { return m_entry.path; }

  // Writes all of `bytes`, continuing after short writes and interrupted calls.
  [[nodiscard]] std::expected<void, std::string> write_all(std::string_view bytes);
  // Flushes the file's data and metadata to the disk (the full-sync file control where the
  // platform has one, since a plain fsync there may leave the data in the drive's cache).
  [[nodiscard]] std::expected<void, std::string> sync();
  // Renames the file over `target` in one step; afterwards the file is closed and no longer
  // deleted. The failure text is "failed to persist temporary file: " and the system error's text.
  [[nodiscard]] std::expected<void, std::string> persist(const std::filesystem::path& target);

 private:
  explicit TempFile(HeldEntry entry) : m_entry(std::move(entry)) {}

  HeldEntry m_entry;
  bool m_persisted = false;
};

// Removes the files that TempFile::create names (".tmp" and six letters or digits) from `dir`: a
// write sequence that was killed before its rename leaves one behind, and nothing else ever would.
// Only regular files of this user that no copy of the program holds are removed; directories, links,
// a file in use and every other name stay. Failures are ignored, since a leftover costs only space.
void remove_temp_leftovers(const std::filesystem::path& dir) noexcept;

}  // namespace file_io
