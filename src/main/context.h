// The application context: everything the program hands to the shell when it assembles the
// application. Every value is fixed when the program is built (config/ and ui/ are compiled in through
// halvix_assets), so building the record reads no file, no environment and no command line.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedded_assets.h"
#include "protocol/semver.h"
#include "shell/shell.h"

namespace app_context {

// Where a calling page came from: the application's own asset origin, or anywhere else.
enum class ContentKind { local, remote };

// A window-label pattern: '*' matches any run of characters, '?' any one character, and every other
// character only itself.
class GlobPattern {
 public:
  explicit GlobPattern(std::string pattern) : m_pattern(std::move(pattern)) {}
  [[nodiscard]] bool matches(std::string_view text) const;
  [[nodiscard]] const std::string& text() const { return m_pattern; }

 private:
  std::string m_pattern;
};

// One permission of a manifest: the commands it allows and those it denies.
struct Permission {
  std::string identifier;  // "allow-take-link"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::vector<Permission> permissions;
};

// One grant of a command to pages: which windows, and which content.
struct Grant {
  GlobPattern windows;
  ContentKind content = ContentKind::local;
};

// What the shell tests at each call from a page.
struct ResolvedPermissions {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  // The application brings a manifest of its own, so a command of the application that no grant
  // names is refused.
  bool has_app_manifest = true;
};

// A command may be called when a grant for it matches the calling window's label and the page's content
// kind, and no denial for it does. Anything not granted is refused.
[[nodiscard]] bool permission_allows(const ResolvedPermissions& permissions, std::string_view command,
                                     std::string_view window_label, ContentKind content);

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  ContentKind content = ContentKind::local;
  std::vector<std::string> permissions;  // "allow-list", or "<manifest>:<permission>" for the shell's
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;
};

struct SecuritySettings {
  std::string content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_prototype = false;
  std::string ipc_pattern;  // "direct"
  AssetProtocol asset_protocol;
  std::vector<std::string> capabilities;  // enabled by name
  std::optional<nlohmann::json> headers;
};

struct Configuration {
  Identity identity;
  std::vector<nlohmann::json> windows;  // declared windows: none, every window is built in code
  std::optional<nlohmann::json> tray_icon;
  std::string front_end_dir;              // relative to config/
  std::optional<std::string> dev_server_url;
  std::vector<std::string> icons;         // bundle icons, in order
  SecuritySettings security;
  bool global_bridge = false;
  nlohmann::json plugins = nlohmann::json::object();
};

struct PackageInfo {
  std::string name;
  protocol::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // refers to the compiled-in pixels
};

struct AssetTable {
  std::span<const assets::EmbeddedFile> files;
  std::vector<std::string> global_script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;

  // The entry whose key is exactly `key`, or null.
  [[nodiscard]] const assets::EmbeddedFile* find(std::string_view key) const;
};

struct ApplicationContext {
  Configuration configuration;
  PackageInfo package;
  WindowIcon icon;
  std::map<std::string, PermissionManifest, std::less<>> catalogue;  // by manifest name; "__app__" is ours
  std::vector<Capability> capabilities;                                // the enabled ones
  ResolvedPermissions permissions;
  AssetTable assets;
  std::vector<std::string> script_bundles;
};

// The name under which the application's own permission manifest sits in the catalogue.
inline constexpr std::string_view k_app_manifest = "__app__";

// The six launcher commands; the application manifest has one allow and one deny permission for each.
inline constexpr std::string_view k_launcher_commands[] = {"connect", "list", "remove", "save", "take_link",
                                                           "take_menu_actions"};

// Builds the record from the compiled-in configuration. The inputs are fixed, so the only failures are
// a configuration file that does not say what the program needs, which the unit tests rule out.
[[nodiscard]] std::expected<ApplicationContext, std::string> build_application_context();

// The part of the record that the shell needs to run the application. The permission check it carries
// shares the resolved permissions with the record's copy.
[[nodiscard]] shell::AppContext to_shell_context(const ApplicationContext& context);

}  // namespace app_context

using app_context::build_application_context;
