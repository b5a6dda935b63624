/*
 * Builds the application's record from the compiled-in configuration and launcher capability JSON,
 * then hands the shell the part it needs. Reading goes through a Reader that keeps the first
 * failing key's message, so one check at the end reports it. The application's permission manifest
 * and the shell's go into a catalogue. The enabled capability's permission references are resolved
 * against that catalogue into per-command lists of grants and denials. At each call from a page,
 * the shell's permission callback runs permission_allows over those lists, testing denials before
 * grants and matching window labels with GlobPattern.
 */
#include "main/context.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace app_context {
namespace {

using nlohmann::json;

constexpr std::string_view k_launcher_capability = "launcher";

// Reading the configuration: each helper names the key it could not read, so a broken file fails with
// a message that says where, instead of an exception leaving the context thread.
struct Reader {
  // The first failure's message. Once it is set, member returns null straight away, so every later
  // helper gives back its empty default and this message is never overwritten.
  std::string error;

  // Returns null after an earlier failure, for a parent that is not an object, or for an absent
  // key. The last two also record the error, so even optional_text and flag fail when their key is
  // missing altogether; only an explicit null counts as "not set".
  const json* member(const json& object, std::string_view key) {
    if (!error.empty()) return nullptr;
    if (!object.is_object()) {
      error = "the configuration is not an object where \"" + std::string(key) + "\" is expected";
      return nullptr;
    }
    auto it = object.find(key);
    if (it == object.end()) {
      error = "the configuration has no \"" + std::string(key) + "\"";
      return nullptr;
    }
    return &*it;
  }

  std::string text(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr) return {};
    if (!value->is_string()) {
      error = "the configuration's \"" + std::string(key) + "\" is not a string";
      return {};
    }
    return value->get<std::string>();
  }

  std::optional<std::string> optional_text(const json& object, std::string_view key) {
    const json* value = member(object, key);
    // A null value and a failed lookup both give nullopt; only the failed lookup has recorded an
    // error in member.
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
      error = "the configuration's \"" + std::string(key) + "\" is not a string or null";
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  bool flag(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) {
      error = "the configuration's \"" + std::string(key) + "\" is not true or false";
      return false;
    }
    return value->get<bool>();
  }

  std::vector<std::string> texts(const json& object, std::string_view key) {
    const json* value = member(object, key);
    std::vector<std::string> out;
    if (value == nullptr) return out;
    if (!value->is_array()) {
      error = "the configuration's \"" + std::string(key) + "\" is not a list";
      return out;
    }
    for (const json& item : *value) {
      if (!item.is_string()) {
        error = "the configuration's \"" + std::string(key) + "\" holds something other than text";
        // A single non-text item drops the items read so far, leaving an empty list and the error.
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  const json& object(const json& parent, std::string_view key) {
    // The static empty object keeps the returned reference valid after a failure, so chained reads
    // such as texts(object(root, "bundle"), "icons") need no check; the inner read then stops at
    // member, because the error is already set.
    static const json empty = json::object();
    const json* value = member(parent, key);
    if (value == nullptr) return empty;
    if (!value->is_object()) {
      error = "the configuration's \"" + std::string(key) + "\" is not an object";
      return empty;
    }
    return *value;
  }
};

std::expected<json, std::string> parse_json(std::string_view text, std::string_view name) {
  // With exceptions turned off, invalid text comes back as a discarded value instead of throwing.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string(name) + " is not valid JSON");
  return value;
}

std::expected<Configuration, std::string> read_configuration(std::string_view text) {
  auto parsed = parse_json(text, "config/halvix.conf.json");
  if (!parsed) return std::unexpected(parsed.error());
  const json& root = *parsed;
  Reader read;
  Configuration config;
  config.identity.product_name = read.text(root, "product_name");
  config.identity.version = read.text(root, "version");
  config.identity.identifier = read.text(root, "identifier");
  config.identity.package_name = read.text(root, "package_name");
  if (const json* windows = read.member(root, "windows")) {
    // The windows are checked by hand: a list is copied element by element, and any other JSON
    // value sets the error. The else branch runs only when no earlier error exists, because member
    // returned non-null.
    if (windows->is_array()) config.windows.assign(windows->begin(), windows->end());
    else read.error = "the configuration's \"windows\" is not a list";
  }
  // The key must be present, or member records an error; a null value leaves the optional empty.
  if (const json* tray = read.member(root, "tray_icon"); tray != nullptr && !tray->is_null()) {
    config.tray_icon = *tray;
  }
  const json& build = read.object(root, "build");
  config.front_end_dir = read.text(build, "front_end_dir");
  config.dev_server_url = read.optional_text(build, "dev_server_url");
  config.icons = read.texts(read.object(root, "bundle"), "icons");

  const json& security = read.object(root, "security");
  config.security.content_security_policy = read.text(security, "content_security_policy");
  config.security.dev_content_security_policy = read.optional_text(security, "dev_content_security_policy");
  config.security.freeze_prototype = read.flag(security, "freeze_prototype");
  config.security.ipc_pattern = read.text(security, "ipc_pattern");
  const json& asset_protocol = read.object(security, "asset_protocol");
  config.security.asset_protocol.enabled = read.flag(asset_protocol, "enabled");
  config.security.asset_protocol.scope = read.texts(asset_protocol, "scope");
  config.security.capabilities = read.texts(security, "capabilities");
  if (const json* headers = read.member(security, "headers"); headers != nullptr && !headers->is_null()) {
    config.security.headers = *headers;
  }
  config.global_bridge = read.flag(root, "global_bridge");
  config.plugins = read.object(root, "plugins");
  // Every key is read before this single check, so the message names the first failure in reading
  // order.
  if (!read.error.empty()) return std::unexpected(read.error);
  return config;
}

std::expected<Capability, std::string> read_capability(std::string_view text) {
  auto parsed = parse_json(text, "config/capabilities/launcher.json");
  if (!parsed) return std::unexpected(parsed.error());
  Reader read;
  Capability capability;
  capability.identifier = read.text(*parsed, "identifier");
  capability.windows = read.texts(*parsed, "windows");
  capability.webviews = read.texts(*parsed, "webviews");
  // The text is mapped to a kind only after the error check, so a missing "content" reports "has
  // no" rather than the neither-local-nor-remote message.
  const std::string content = read.text(*parsed, "content");
  capability.permissions = read.texts(*parsed, "permissions");
  if (!read.error.empty()) return std::unexpected(read.error);
  if (content == "local") capability.content = ContentKind::local;
  else if (content == "remote") capability.content = ContentKind::remote;
  else return std::unexpected("the capability's \"content\" is neither \"local\" nor \"remote\"");
  return capability;
}

// For example, "take_menu_actions" becomes "take-menu-actions".
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The application's manifest: for each command "allow-" and "deny-" with the command's underscores
// written as hyphens; the allow permissions first, each group in the commands' sorted order.
PermissionManifest app_manifest() {
  PermissionManifest manifest;
  for (std::string_view command : k_launcher_commands) {
    // Each permission allows exactly its own command. For example, "take_link" gives
    // {"allow-take-link", allow {"take_link"}} here and {"deny-take-link", deny {"take_link"}} in
    // the second loop.
    manifest.permissions.push_back({"allow-" + hyphenated(command), {std::string(command)}, {}});
  }
  for (std::string_view command : k_launcher_commands) {
    manifest.permissions.push_back({"deny-" + hyphenated(command), {}, {std::string(command)}});
  }
  return manifest;
}

// The shell's own manifests. Only the event module has commands a page can call through the bridge;
// the services are listed so that a capability naming one of their permissions is resolved, not
// mistaken for a typing error.
void add_shell_manifests(std::map<std::string, PermissionManifest, std::less<>>& catalogue) {
  const std::string listen(shell::k_event_listen_command);
  const std::string unlisten(shell::k_event_unlisten_command);
  const std::string emit(shell::k_event_emit_command);
  catalogue["event"] = PermissionManifest{{
      {"allow-listen", {listen}, {}},
      {"allow-unlisten", {unlisten}, {}},
      {"allow-emit", {emit}, {}},
      {"deny-listen", {}, {listen}},
      {"deny-unlisten", {}, {unlisten}},
      {"deny-emit", {}, {emit}},
  }};
  catalogue["deep-link"] = PermissionManifest{};
  catalogue["notification"] = PermissionManifest{};
  catalogue["single-instance"] = PermissionManifest{};
  catalogue["updater"] = PermissionManifest{};
}

std::expected<ResolvedPermissions, std::string> resolve(
    const std::map<std::string, PermissionManifest, std::less<>>& catalogue,
    const std::vector<Capability>& capabilities) {
  ResolvedPermissions resolved;
  for (const Capability& capability : capabilities) {
    for (const std::string& reference : capability.permissions) {
      // The reference is split at its first colon. "event:allow-listen" gives the manifest "event"
      // and the permission "allow-listen"; "allow-list" has no colon and goes to the application's
      // manifest "__app__" as a whole.
      const auto colon = reference.find(':');
      const std::string_view manifest_name =
          colon == std::string::npos ? k_app_manifest : std::string_view(reference).substr(0, colon);
      const std::string_view permission_name =
          colon == std::string::npos ? std::string_view(reference) : std::string_view(reference).substr(colon + 1);
      auto manifest = catalogue.find(manifest_name);
      // An unknown manifest and an unknown permission get the same message with the full
      // reference, and the first bad reference stops resolution.
      if (manifest == catalogue.end()) {
        return std::unexpected("the capability \"" + capability.identifier + "\" names the unknown permission \"" +
                               reference + "\"");
      }
      auto permission = std::find_if(manifest->second.permissions.begin(), manifest->second.permissions.end(),
                                     [&](const Permission& p) { return p.identifier == permission_name; });
      if (permission == manifest->second.permissions.end()) {
        return std::unexpected("the capability \"" + capability.identifier + "\" names the unknown permission \"" +
                               reference + "\"");
      }
      // One grant or denial is added per window pattern and per command, carrying the capability's
      // content kind. A capability with no windows therefore grants nothing.
      for (const std::string& window : capability.windows) {
        for (const std::string& command : permission->allow) {
          resolved.allowed[command].push_back(Grant{GlobPattern(window), capability.content});
        }
        for (const std::string& command : permission->deny) {
          resolved.denied[command].push_back(Grant{GlobPattern(window), capability.content});
        }
      }
    }
  }
  return resolved;
}

// A grant applies only when both its content kind and its window pattern fit the calling page.
bool grant_matches(const std::vector<Grant>& grants, std::string_view label, ContentKind content) {
  return std::any_of(grants.begin(), grants.end(), [&](const Grant& grant) {
    return grant.content == content && grant.windows.matches(label);
  });
}

}  // namespace

bool GlobPattern::matches(std::string_view text) const {
  // The classic two-cursor match: on a mismatch after a '*', the star takes one more character and the
  // match resumes from there. Patterns are a few characters long, so this stays cheap.
  const std::string_view pattern = m_pattern;
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  // Example: pattern "l*r" against "launcher". 'l' matches, then '*' records star=1 and resume=1.
  // Each mismatch of 'r' moves resume on by one, until 'r' meets the final character; then p
  // reaches 3, the pattern's length, and the match succeeds.
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Backtracking: the last star absorbs one more character of text, and matching restarts just
      // after the star.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool permission_allows(const ResolvedPermissions& permissions, std::string_view command,
                       std::string_view window_label, ContentKind content) {
  // Denials are tested first, so a matching denial wins over any grant. A command that appears in
  // neither map is refused.
  if (auto denied = permissions.denied.find(command); denied != permissions.denied.end()) {
    if (grant_matches(denied->second, window_label, content)) return false;
  }
  auto allowed = permissions.allowed.find(command);
  return allowed != permissions.allowed.end() && grant_matches(allowed->second, window_label, content);
}

const assets::EmbeddedFile* AssetTable::find(std::string_view key) const {
  // A linear search, comparing the whole key exactly.
  auto it = std::find_if(files.begin(), files.end(), [&](const assets::EmbeddedFile& f) { return f.key == key; });
  return it == files.end() ? nullptr : &*it;
}

std::expected<ApplicationContext, std::string> build_application_context() {
  ApplicationContext context;

  // 1. Configuration.
  auto configuration = read_configuration(assets::configuration_json());
  if (!configuration) return std::unexpected(configuration.error());
  context.configuration = std::move(*configuration);

  // 2. Asset table, with the launcher script's hash for the policy and no inline hashes for the pages.
  context.assets.files = assets::files();
  context.assets.global_script_hashes = {std::string(assets::app_script_hash())};
  // Both pages are listed with empty hash lists.
  context.assets.page_script_hashes = {{"/help.html", {}}, {"/index.html", {}}};

  // 3. Package information.
  const Identity& identity = context.configuration.identity;
  auto version = protocol::SemVer::parse(identity.version);
  // A version that does not parse fails the build of the record. Authors and description are left
  // empty.
  if (!version) return std::unexpected("\"" + identity.version + "\" is not a semantic version");
  context.package = PackageInfo{identity.product_name, std::move(*version), "", "", identity.package_name};

  // 4. Permission catalogue: the application's manifest first, then the shell's.
  context.catalogue.emplace(std::string(k_app_manifest), app_manifest());
  add_shell_manifests(context.catalogue);

  // 5. Resolved permissions of the enabled capabilities. Only "launcher" exists, and it is enabled only
  // when the configuration names it.
  auto capability = read_capability(assets::launcher_capability_json());
  if (!capability) return std::unexpected(capability.error());
  const auto& enabled = context.configuration.security.capabilities;
  // The capability is kept only when the configuration lists its identifier. Otherwise
  // capabilities stays empty, resolve gives empty maps, and every command is refused.
  if (std::find(enabled.begin(), enabled.end(), capability->identifier) != enabled.end()) {
    context.capabilities.push_back(std::move(*capability));
  }
  // Resolution runs even with no enabled capability, and then it cannot fail.
  auto resolved = resolve(context.catalogue, context.capabilities);
  if (!resolved) return std::unexpected(resolved.error());
  context.permissions = std::move(*resolved);

  // 6. The rest of the record: the window icon refers to the compiled-in pixels, and the shell's four
  // script bundles make up the one global bridge object.
  context.icon = WindowIcon{assets::window_icon_size, assets::window_icon_size, assets::window_icon_rgba()};
  context.script_bundles = {"core", "deep-link", "notification", "updater"};
  return context;
}

shell::AppContext to_shell_context(const ApplicationContext& context) {
  shell::AppContext out;
  const Configuration& config = context.configuration;
  out.identifier = config.identity.identifier;
  out.product_name = config.identity.product_name;
  out.version = config.identity.version;
  out.content_security_policy = config.security.content_security_policy;
  out.script_hashes = context.assets.global_script_hashes;
  // The entries arrive in the map's key order.
  for (const auto& [key, hashes] : context.assets.page_script_hashes) out.page_script_hashes.emplace_back(key, hashes);
  for (const assets::EmbeddedFile& file : context.assets.files) {
    out.assets.push_back(shell::Asset{std::string(file.key), file.brotli, std::string(file.mime)});
  }
  // make_shared copies the resolved permissions into an object that the callback owns together
  // with any copies of it. The check therefore keeps working after `context` is gone.
  auto permissions = std::make_shared<const ResolvedPermissions>(context.permissions);
  // The shell's bool chooses the content kind: true means local, false means remote.
  out.permission = [permissions](std::string_view command, std::string_view label, bool local) noexcept {
    return permission_allows(*permissions, command, label, local ? ContentKind::local : ContentKind::remote);
  };
  out.icon_width = context.icon.width;
  out.icon_height = context.icon.height;
  out.icon_rgba = context.icon.rgba;
  out.plugin_settings = config.plugins;
  return out;
}

}  // namespace app_context
