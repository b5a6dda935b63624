// The institution records in their JSON forms: the user's list, the IT-managed list, and the reply of save.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/profile.h"
#include "protocol/uuid.h"

struct Profiles {
  std::vector<protocol::Profile> institutions;
  std::optional<protocol::Uuid> last;
};

struct ManagedInstitution {
  protocol::Uuid id;
  std::string name;
  std::string server;  // as the IT department wrote it
};

struct Managed {
  std::vector<ManagedInstitution> institutions;
};

struct Saved {
  protocol::Uuid id;
  std::optional<std::string> open_error;
};

// Strict readers: the failure is the reader's text naming the problem, the record, line and column.
[[nodiscard]] std::expected<Profiles, std::string> read_profiles(std::string_view json);
[[nodiscard]] std::expected<Managed, std::string> read_managed(std::string_view json);

// Compact writers: keys in declaration order, null for none, no whitespace, no trailing newline.
[[nodiscard]] std::string to_json(const Profiles& profiles);
[[nodiscard]] std::string to_json(const Saved& saved);
