// The institution store: IT-managed institutions and the user's own list, rewritten atomically.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/records.h"
#include "protocol/profile.h"

class Store {
 public:
  using Mutation = std::function<std::expected<void, std::string>(Profiles&)>;

  [[nodiscard]] static std::expected<std::unique_ptr<Store>, std::string> load(
      const std::filesystem::path& dir);

  // The user's visible institutions followed by the IT-managed ones, and `last` as stored.
  [[nodiscard]] std::expected<Profiles, std::string> snapshot() const;
  // Applies `mutation` to a working copy under the lock and, when it succeeds, rewrites the file.
  [[nodiscard]] std::expected<void, std::string> change(const Mutation& mutation);

  [[nodiscard]] const std::filesystem::path& dir() const;
  // (further members: the implementation's own)
};
