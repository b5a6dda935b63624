#include "protocol/manifest.h"

#include <limits>
#include <utility>

#include "protocol/address.h"
#include "protocol/json_reader.h"
#include "protocol/semver.h"
#include "protocol/text_rules.h"

namespace protocol {
namespace {

using json::Container;
using json::Field;
using json::Frame;
using json::RecordShape;
using json::Scalar;
using json::ScalarKind;

using Taken = std::expected<void, std::string>;
using Opened = std::expected<std::unique_ptr<Frame>, std::string>;

constexpr std::string_view kApplication = "halvix";
constexpr std::uint32_t kProtocol = 1;
constexpr std::string_view kOwnVersion = "0.1.9";
constexpr std::string_view kDefaultAccent = "#426b97";
constexpr std::size_t kMaxNameLength = 100;
constexpr std::size_t kMaxSsoOrigins = 16;

constexpr std::string_view kUnsupportedProtocol = "This server does not support Halvix desktop protocol 1.";
constexpr std::string_view kInvalidMinimumVersion = "The server supplied an invalid minimum desktop version.";
constexpr std::string_view kRequiresPrefix = "This institution requires Halvix Desktop ";
constexpr std::string_view kRequiresSuffix = " or newer.";
constexpr std::string_view kInvalidName = "The institution name is missing or invalid.";
constexpr std::string_view kTooManySsoOrigins = "The server advertised too many SSO origins.";

Taken read_text(std::string& into, Scalar& value) {
  auto text = json::take_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  into = std::move(*text);
  return {};
}

// Only a plain non-negative integer that fits 32 bits is a protocol version; the parser hands
// over 1.0 or 1e0 as floating point and -0 as a signed integer, and both are refused.
Taken read_protocol(Manifest& manifest, Scalar& value) {
  if (value.kind != ScalarKind::unsigned_integer) return std::unexpected(json::invalid_type(value, "u32"));
  if (value.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(json::invalid_value(value, "u32"));
  }
  manifest.protocol = static_cast<std::uint32_t>(value.unsigned_integer);
  return {};
}

const Field<Manifest> kManifestFields[] = {
    {.key = "application",
     .expected = "a string",
     .scalar = [](Manifest& m, Scalar& v) { return read_text(m.application, v); }},
    {.key = "protocol", .expected = "u32", .scalar = read_protocol},
    {.key = "minimum_client_version",
     .expected = "a string",
     .scalar = [](Manifest& m, Scalar& v) { return read_text(m.minimum_client_version, v); }},
    {.key = "login_path",
     .expected = "a string",
     .scalar = [](Manifest& m, Scalar& v) { return read_text(m.login_path, v); }},
    {.key = "name",
     .expected = "a string",
     .scalar = [](Manifest& m, Scalar& v) { return read_text(m.name, v); }},
    {.key = "accent",
     .expected = "a string",
     .scalar = [](Manifest& m, Scalar& v) { return read_text(m.accent, v); }},
    {.key = "logo_path",
     .required = false,
     .expected = "a string or null",
     .scalar = [](Manifest& m, Scalar& v) -> Taken {
       if (v.kind == ScalarKind::null) {
         m.logo_path.reset();
         return {};
       }
       return read_text(m.logo_path.emplace(), v);
     }},
    // Absent means no origins, but null is refused: a server that sends null means something we
    // cannot guess.
    {.key = "sso_origins",
     .required = false,
     .expected = "a sequence of strings",
     .open = [](Manifest& m, Container kind) -> Opened {
       if (kind != Container::array)
         return std::unexpected(json::invalid_type(kind, "a sequence of strings"));
       return std::make_unique<json::StringListFrame>(m.sso_origins);
     }},
};

// The document is an object only, and unknown members may repeat; only the table's keys must be
// unique.
const RecordShape<Manifest> kManifestShape{.name = "struct Manifest", .fields = kManifestFields};

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool well_formed_accent(std::string_view accent) {
  if (accent.size() != 7 || accent.front() != '#') return false;
  for (char c : accent.substr(1)) {
    if (!is_ascii_hex(c)) return false;
  }
  return true;
}

// Whether a server's minimum version ranks above our own. Build metadata has no precedence in
// SemVer, yet a minimum that equals our numbers and carries build metadata names a build after
// ours, so it is refused too; with a pre-release it names something before our release and passes.
bool above_own_version(const SemVer& minimum) {
  static const SemVer own = *SemVer::parse(kOwnVersion);
  const auto numbers = [](const SemVer& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (numbers(minimum) != numbers(own)) return numbers(minimum) > numbers(own);
  return minimum.pre_release.empty() && !minimum.build.empty();
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
  auto manifest = json::read_record(body, kManifestShape);
  // What exactly was wrong stays here: the user can do nothing with a JSON position.
  if (!manifest) return std::unexpected(std::string(kNoDiscoveryDocument));
  return manifest;
}

std::expected<ManifestValues, std::string> apply_field_rules(const Manifest& manifest,
                                                             const url::Url& server) {
  if (manifest.application != kApplication || manifest.protocol != kProtocol) {
    return std::unexpected(std::string(kUnsupportedProtocol));
  }

  const auto minimum = SemVer::parse(manifest.minimum_client_version);
  if (!minimum) return std::unexpected(std::string(kInvalidMinimumVersion));
  if (above_own_version(*minimum)) {
    return std::unexpected(std::string(kRequiresPrefix) + minimum->to_string() +
                           std::string(kRequiresSuffix));
  }

  ManifestValues values;
  auto name = institution_name(manifest.name, kMaxNameLength);
  if (!name) return std::unexpected(std::string(kInvalidName));
  values.name = std::move(*name);

  values.accent = well_formed_accent(manifest.accent) ? manifest.accent : std::string(kDefaultAccent);

  if (manifest.sso_origins.size() > kMaxSsoOrigins) return std::unexpected(std::string(kTooManySsoOrigins));
  values.sso_origins.reserve(manifest.sso_origins.size());
  for (const auto& origin : manifest.sso_origins) {
    auto accepted = protocol::server(origin);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    values.sso_origins.push_back(std::move(*accepted));
  }

  auto login = same_server_path(server, manifest.login_path);
  if (!login) return std::unexpected(std::string(kInvalidDesktopPath));
  values.login_url = std::move(*login);

  if (manifest.logo_path) {
    auto logo = same_server_path(server, *manifest.logo_path);
    if (!logo) return std::unexpected(std::string(kInvalidDesktopPath));
    values.logo_url = std::move(*logo);
  }
  return values;
}

}  // namespace protocol
