// A private temporary directory for one test, deleted with everything in it afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class TempDir {
 public:
  // Creates a fresh directory under the system's temporary directory; aborts the test program if
  // that is impossible, since no file test could run meaningfully without it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const {
    return m_path / name;
  }

  // Writes `content` to `name` (relative to the directory), creating missing parents.
  void write(const std::filesystem::path& name, std::string_view content) const;
  // The content of `name`, or none when it cannot be read as a file.
  [[nodiscard]] std::optional<std::string> read(const std::filesystem::path& name) const;
  // The names of the entries directly inside `sub` (the directory itself by default), sorted.
  [[nodiscard]] std::vector<std::string> entries(const std::filesystem::path& sub = {}) const;

 private:
  std::filesystem::path m_path;
};

}  // namespace test_support
