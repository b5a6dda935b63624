// The discovery document a server publishes at "/.well-known/halvix-desktop", and its field rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace protocol {

inline constexpr std::string_view kNoDiscoveryDocument =
    "This server did not return an Halvix desktop discovery document.";

struct Manifest {
  std::string application;
  std::uint32_t protocol = 0;
  std::string minimum_client_version;
  std::string login_path;
  std::string name;
  std::string accent;
  std::optional<std::string> logo_path;
  std::vector<std::string> sso_origins;
};

// What the field rules make of a document, for the server verification.
struct ManifestValues {
  std::string name;                  // trimmed
  std::string accent;                // as sent when well-formed, else the default
  std::vector<url::Url> sso_origins;  // server URLs, in document order
  url::Url login_url;
  std::optional<url::Url> logo_url;
};

// Reads a response body; any body outside the wire format gives kNoDiscoveryDocument.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view body);
// Applies the nine field rules in order; the first that fails gives its message.
[[nodiscard]] std::expected<ManifestValues, std::string> apply_field_rules(const Manifest& manifest,
                                                                           const url::Url& server);

}  // namespace protocol
