/*
 * Makes a uniquely named directory under the system's temporary directory for one test, removes it
 * with all its content when the object is destroyed, and offers helpers that write, read and list
 * files by paths relative to it. Every helper joins its argument onto the stored directory path,
 * so an absolute argument would replace that path.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace test_support {

TempDir::TempDir() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  // temp_directory_path fails when its candidate, such as the one named by TMPDIR, is missing or
  // not a directory.
  if (error) base = "/tmp";
  std::string pattern = (base / "halvix-test-XXXXXX").string();
  // mkdtemp replaces the trailing six X's inside the string itself and creates the directory with
  // owner-only access.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may leave a directory without permissions behind; restore them so removal can proceed.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // The error_code overloads keep the destructor from throwing, even when removal fails.
  std::filesystem::remove_all(m_path, ignored);
}

void TempDir::write(const std::filesystem::path& name, std::string_view content) const {
  const std::filesystem::path target = m_path / name;
  // Throws filesystem_error when the parents cannot be made.
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::optional<std::string> TempDir::read(const std::filesystem::path& name) const {
  const std::filesystem::path target = m_path / name;
  std::error_code error;
  // A missing file or a directory gives none here rather than an exception.
  if (!std::filesystem::is_regular_file(target, error)) return std::nullopt;
  std::ifstream in(target, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> TempDir::entries(const std::filesystem::path& sub) const {
  std::vector<std::string> names;
  std::error_code error;
  // An error opening or advancing ends the loop, so a missing `sub` gives an empty list.
  for (auto it = std::filesystem::directory_iterator(m_path / sub, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Sorted because directory iteration order is unspecified.
  std::ranges::sort(names);
  return names;
}

}  // namespace test_support
