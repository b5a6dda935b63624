// The application context: the fixed configuration, the permission test the shell applies before any
// command reaches the program, and the embedded front end and window icon as the build produced them.
#include "main/context.h"

#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace {

using app_context::ContentKind;
using testing::ElementsAre;

// Builds the context once, on first use, and hands the same object to every later test. A failed
// build records its error and then aborts the whole test binary, because no test here can run
// without a context.
const app_context::ApplicationContext& context() {
  // A function-local static is initialised exactly once, even if several threads reach it, so the
  // build runs a single time per process.
  static const app_context::ApplicationContext built = [] {
    auto made = build_application_context();
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();
    }
    return std::move(*made);
  }();
  return built;
}

// Decodes a whole Brotli stream into a string, 4096 output bytes at a time. The loop repeats only
// while the decoder reports a full output buffer; any other result ends it. The check after the
// loop then fails the current test unless that result is success, so truncated or corrupt input
// shows up as a test failure rather than an exception.
std::string decompress(std::span<const std::uint8_t> compressed) {
  std::string out;
  // Null allocator arguments make the decoder use its default allocation functions.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[4096];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    // The decoder advances next_in and available_in itself, so each pass resumes where the last
    // one stopped; available_out comes back as the unused part of the buffer.
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appends only the bytes actually produced: a pass that leaves available_out at 1000 has
    // written 3096 bytes.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A result of NEEDS_MORE_INPUT here means the span ended mid-stream; ERROR means the data is
  // malformed.
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  return out;
}

// Reads a source-tree file as raw bytes so it can be compared with decompressed assets byte for
// byte. Binary mode leaves line endings untouched. A file that cannot be opened fails the test and
// yields an empty string.
std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(HALVIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the base64 text of a SHA-256 digest, the form that a content security policy's
// 'sha256-…' source takes.
std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 uses four characters for every three input bytes, rounded up: a 32-byte digest gives 4
  // * ((32 + 2) / 3) = 4 * 11 = 44 characters, the last one padding.
  std::string text(4 * ((length + 2) / 3), '\0');
  // The NUL that EVP_EncodeBlock writes after the 44 characters falls on the string's own
  // terminator, so the string keeps a length of 44.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length));
  return text;
}

// Pins every field of the fixed configuration, so any change to the configuration must be mirrored
// here.
TEST(ContextConfiguration, IdentityAndSettings) {
  const auto& config = context().configuration;
  EXPECT_EQ(config.identity.product_name, "Halvix Desktop");
  EXPECT_EQ(config.identity.version, "0.1.9");
  EXPECT_EQ(config.identity.identifier, "io.veltrano.halvix.desktop");
  EXPECT_EQ(config.identity.identifier, shell::k_app_id);
  EXPECT_EQ(config.identity.package_name, "halvix-desktop");
  EXPECT_TRUE(config.windows.empty());
  EXPECT_FALSE(config.tray_icon);
  EXPECT_EQ(config.front_end_dir, "../ui");
  EXPECT_FALSE(config.dev_server_url);
  EXPECT_THAT(config.icons, ElementsAre("icons/icon.png", "icons/icon.ico", "icons/icon.icns"));
  EXPECT_TRUE(config.global_bridge);

  const auto& security = config.security;
  EXPECT_EQ(security.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: ipc://localhost; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "frame-src 'none'");
  EXPECT_FALSE(security.dev_content_security_policy);
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_EQ(security.ipc_pattern, "direct");
  EXPECT_FALSE(security.asset_protocol.enabled);
  EXPECT_TRUE(security.asset_protocol.scope.empty());
  EXPECT_THAT(security.capabilities, ElementsAre("launcher"));
  EXPECT_FALSE(security.headers);
}

// The search includes the trailing ';', so the shell's origin has to be the last source listed in
// connect-src.
TEST(ContextConfiguration, PolicyNamesTheShellsIpcOrigin) {
  const std::string& policy = context().configuration.security.content_security_policy;
  EXPECT_NE(policy.find("connect-src ipc: " + std::string(shell::k_ipc_origin) + ";"), std::string::npos);
}

TEST(ContextConfiguration, PluginSettingsHoldOnlyTheDesktopLinkScheme) {
  const auto& plugins = context().configuration.plugins;
  // Comparing whole JSON values means any extra plugin entry fails this test, not only an updater
  // one.
  EXPECT_EQ(plugins, nlohmann::json::parse(R"({"deep-link":{"desktop":{"schemes":["halvix"]}}})"));
  // Without "updater" start-up adds no update service.
  EXPECT_FALSE(plugins.contains("updater"));
  EXPECT_EQ(plugins["deep-link"]["desktop"]["schemes"][0], shell::k_link_scheme);
}

// The numeric fields must agree with the version text "0.1.9" that the configuration test pins,
// and the pre-release and build parts must stay empty.
TEST(ContextPackage, VersionIsParsedFromItsText) {
  const auto& package = context().package;
  EXPECT_EQ(package.name, "Halvix Desktop");
  EXPECT_EQ(package.package_name, "halvix-desktop");
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 1u);
  EXPECT_EQ(package.version.patch, 9u);
  EXPECT_TRUE(package.version.pre_release.empty());
  EXPECT_TRUE(package.version.build.empty());
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
}

// Each permission in the application manifest must hold exactly one command, in the list matching
// its prefix, and leave the other list empty. Its identifier must equal the prefix plus the
// command with underscores turned into hyphens: take_link gives allow-take-link and
// deny-take-link.
TEST(ContextPermissions, ApplicationManifestHasAnAllowAndADenyPerCommand) {
  const auto& catalogue = context().catalogue;
  ASSERT_TRUE(catalogue.contains(app_context::k_app_manifest));
  std::vector<std::string> names;
  for (const auto& permission : catalogue.find(app_context::k_app_manifest)->second.permissions) {
    names.push_back(permission.identifier);
    const bool allow = permission.identifier.starts_with("allow-");
    const auto& listed = allow ? permission.allow : permission.deny;
    const auto& other = allow ? permission.deny : permission.allow;
    ASSERT_EQ(listed.size(), 1u) << permission.identifier;
    EXPECT_TRUE(other.empty()) << permission.identifier;
    std::string command = listed[0];
    std::replace(command.begin(), command.end(), '_', '-');
    EXPECT_EQ(permission.identifier, (allow ? "allow-" : "deny-") + command);
  }
  // ElementsAre checks order as well as content, so the manifest must yield all allow entries,
  // sorted, before all deny entries.
  EXPECT_THAT(names, ElementsAre("allow-connect", "allow-list", "allow-remove", "allow-save", "allow-take-link",
                                 "allow-take-menu-actions", "deny-connect", "deny-list", "deny-remove", "deny-save",
                                 "deny-take-link", "deny-take-menu-actions"));
  EXPECT_TRUE(catalogue.contains("event"));
}

// Every granted command must have exactly one grant, for the window pattern launcher and local
// content only. The expected order is the iteration order of allowed, and it includes the shell's
// event listen and unlisten commands.
TEST(ContextPermissions, EightCommandsAreGrantedToTheLauncherOnly) {
  const auto& resolved = context().permissions;
  std::vector<std::string> commands;
  for (const auto& [command, grants] : resolved.allowed) {
    commands.push_back(command);
    ASSERT_EQ(grants.size(), 1u) << command;
    EXPECT_EQ(grants[0].windows.text(), "launcher") << command;
    EXPECT_EQ(grants[0].content, ContentKind::local) << command;
  }
  EXPECT_THAT(commands, ElementsAre("connect", std::string(shell::k_event_listen_command),
                                    std::string(shell::k_event_unlisten_command), "list", "remove", "save",
                                    "take_link", "take_menu_actions"));
  // The configuration produces no denials, so in the table below only the grants decide.
  EXPECT_TRUE(resolved.denied.empty());
  EXPECT_TRUE(resolved.has_app_manifest);
}

// Runs each command, window label and content kind through permission_allows against the real
// resolved permissions and compares the answer with the expected one.
TEST(ContextPermissions, PermissionTest) {
  struct Case {
    std::string_view command;
    std::string_view label;
    ContentKind content;
    bool allowed;
  };
  const std::string_view listen = shell::k_event_listen_command;
  const std::string_view unlisten = shell::k_event_unlisten_command;
  const std::string_view emit = shell::k_event_emit_command;
  const Case cases[] = {
      {"list", "launcher", ContentKind::local, true},
      {"save", "launcher", ContentKind::local, true},
      {"take_menu_actions", "launcher", ContentKind::local, true},
      {listen, "launcher", ContentKind::local, true},
      {unlisten, "launcher", ContentKind::local, true},
      // Emitting is never granted, not even to the launcher.
      {emit, "launcher", ContentKind::local, false},
      // Other windows get nothing, whatever script interfaces their pages see.
      {"list", "institution-0b1c2d3e-4f50-4617-8899-aabbccddeeff", ContentKind::local, false},
      {"connect", "institution-0b1c2d3e-4f50-4617-8899-aabbccddeeff", ContentKind::remote, false},
      {listen, "institution-0b1c2d3e-4f50-4617-8899-aabbccddeeff", ContentKind::remote, false},
      {"take_link", "desktop-help", ContentKind::local, false},
      {listen, "desktop-help", ContentKind::local, false},
      // The label is matched exactly.
      {"list", "Launcher", ContentKind::local, false},
      {"list", "launcher2", ContentKind::local, false},
      {"list", "", ContentKind::local, false},
      // A remote page in the launcher window gets no command at all.
      {"list", "launcher", ContentKind::remote, false},
      {listen, "launcher", ContentKind::remote, false},
      // Names outside the grants, including near misses of granted ones.
      {"List", "launcher", ContentKind::local, false},
      {"take-link", "launcher", ContentKind::local, false},
      {"open_window", "launcher", ContentKind::local, false},
  };
  for (const Case& c : cases) {
    // The failure message names the command, the label and the content kind, so a failing row can
    // be identified.
    EXPECT_EQ(app_context::permission_allows(context().permissions, c.command, c.label, c.content), c.allowed)
        << c.command << " from " << c.label << (c.content == ContentKind::local ? " (local)" : " (remote)");
  }
}

// Uses hand-built permissions: one grant matching every label and one denial for labels beginning
// with institution-. The label launcher matches only the grant and is allowed; institution-1
// matches both, and the denial wins.
TEST(ContextPermissions, DenialOutweighsAGrant) {
  app_context::ResolvedPermissions permissions;
  permissions.allowed["list"].push_back({app_context::GlobPattern("*"), ContentKind::local});
  permissions.denied["list"].push_back({app_context::GlobPattern("institution-*"), ContentKind::local});
  EXPECT_TRUE(app_context::permission_allows(permissions, "list", "launcher", ContentKind::local));
  EXPECT_FALSE(app_context::permission_allows(permissions, "list", "institution-1", ContentKind::local));
}

// '*' matches any run of characters, including none, and '?' matches exactly one; every other
// character matches itself, and the whole text must be consumed.
TEST(ContextPermissions, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // abcbc matches a*b*c with the first star empty and the second taking cb; acb fails because
  // nothing is left for the final c. The long run of a's contains no b, so no split of the stars
  // can match.
  const Case cases[] = {
      {"launcher", "launcher", true},    {"launcher", "launcherx", false}, {"launcher", "launche", false},
      {"launcher", "", false},           {"", "", true},                   {"*", "", true},
      {"*", "anything", true},           {"institution-*", "institution-", true},
      {"institution-*", "institution-42", true}, {"institution-*", "institutio", false},
      {"?", "a", true},                  {"?", "", false},                 {"?", "ab", false},
      {"a*b*c", "aXbYc", true},          {"a*b*c", "abcbc", true},         {"a*b*c", "acb", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"l?uncher", "launcher", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_context::GlobPattern(c.pattern).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// The asset table lists its keys and MIME types in a fixed order. find matches the key exactly:
// case, the leading slash and a trailing slash all count.
TEST(ContextAssets, KeysAreExact) {
  const auto& table = context().assets;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& file : table.files) entries.emplace_back(file.key, file.mime);
  EXPECT_THAT(entries, ElementsAre(std::pair<std::string, std::string>{"/index.html", "text/html"},
                                   std::pair<std::string, std::string>{"/app.js", "text/javascript"},
                                   std::pair<std::string, std::string>{"/style.css", "text/css"},
                                   std::pair<std::string, std::string>{"/help.html", "text/html"},
                                   std::pair<std::string, std::string>{"/help.css", "text/css"},
                                   std::pair<std::string, std::string>{"/halvix-mark.svg", "image/svg+xml"}));
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_NE(table.find("/help.html"), nullptr);
  EXPECT_EQ(table.find("/Index.html"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(table.find("/index.html/"), nullptr);
}

// Each embedded file, once decompressed, must equal the file under ui/ that its key names, with
// the key's leading slash supplying the separator: /app.js is compared with ui/app.js. mark_svg is
// compared without decompression.
TEST(ContextAssets, EmbeddedBytesAreTheFilesOfUi) {
  for (const auto& file : context().assets.files) {
    EXPECT_EQ(decompress(file.brotli), source_file("ui" + std::string(file.key))) << file.key;
  }
  EXPECT_EQ(assets::mark_svg(), source_file("ui/halvix-mark.svg"));
}

// Requires exactly one global script hash, computed over the decompressed /app.js and wrapped in
// quotes after the sha256- prefix.
TEST(ContextAssets, ScriptHashMatchesTheServedScript) {
  const auto& table = context().assets;
  ASSERT_THAT(table.global_script_hashes, testing::SizeIs(1));
  const std::string& hash = table.global_script_hashes[0];
  const auto* script = table.find("/app.js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(hash, "'sha256-" + sha256_base64(decompress(script->brotli)) + "'");
  // The expected length is 8 characters for the opening quote and sha256-, 44 for the digest and 1
  // for the closing quote: 53 in all.
  EXPECT_EQ(hash.size(), 8u + 44u + 1u);
  // Both pages have entries in page_script_hashes, and both entries are empty.
  EXPECT_EQ(table.page_script_hashes.size(), 2u);
  EXPECT_THAT(table.page_script_hashes.at("/index.html"), testing::IsEmpty());
  EXPECT_THAT(table.page_script_hashes.at("/help.html"), testing::IsEmpty());
}

// The policy blocks inline scripts, event-handler attributes, style elements and style attributes, so
// a page that used one would silently lose it.
TEST(ContextAssets, PagesNeedNothingThePolicyBlocks) {
  // Matches an opening script tag with no src= attribute, that is, an inline script. The lookahead
  // cannot see past the tag because [^>] stops at the closing '>'.
  const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>)", std::regex::icase);
  // Matches a whitespace-preceded attribute named on plus letters inside a tag, such as onclick=.
  const std::regex handler(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
  const std::regex style_element(R"(<style[\s>])", std::regex::icase);
  const std::regex style_attribute(R"(<[^>]*\sstyle\s*=)", std::regex::icase);
  // Catches src or href values that begin with // or an http(s) scheme, which default-src 'self'
  // would refuse. Only double-quoted values are checked.
  const std::regex remote(R"((src|href)\s*=\s*"(https?:)?//)", std::regex::icase);
  for (std::string key : {"/index.html", "/help.html"}) {
    const auto* page = context().assets.find(key);
    ASSERT_NE(page, nullptr);
    const std::string html = decompress(page->brotli);
    EXPECT_FALSE(std::regex_search(html, inline_script)) << key;
    EXPECT_FALSE(std::regex_search(html, handler)) << key;
    EXPECT_FALSE(std::regex_search(html, style_element)) << key;
    EXPECT_FALSE(std::regex_search(html, style_attribute)) << key;
    EXPECT_FALSE(std::regex_search(html, remote)) << key;
  }
}

// A 256 by 256 image at four bytes per pixel gives 256 * 256 * 4 = 262144 bytes, with an 8-pixel
// transparent margin on every side.
TEST(ContextIcon, RawPixelsWithATransparentMargin) {
  const auto& icon = context().icon;
  ASSERT_EQ(icon.width, 256u);
  ASSERT_EQ(icon.height, 256u);
  ASSERT_EQ(icon.rgba.size(), 262144u);
  // Returns the four channel bytes of a pixel at offset (y * 256 + x) * 4: pixel (8, 128) starts
  // at (32768 + 8) * 4 = 131104.
  auto pixel = [&](std::size_t x, std::size_t y) { return icon.rgba.subspan((y * 256 + x) * 4, 4); };
  for (std::size_t y = 0; y < 256; ++y) {
    for (std::size_t x = 0; x < 256; ++x) {
      // The margin covers columns and rows 0–7 and 248–255.
      if (x < 8 || x >= 248 || y < 8 || y >= 248) {
        ASSERT_EQ(pixel(x, y)[3], 0) << "margin pixel " << x << "," << y;
      }
    }
  }
  // The tile's straight edges fill their outermost pixels completely.
  EXPECT_EQ(pixel(8, 128)[3], 255);
  // Column 247 is the last one inside the margin, mirroring column 8 on the left.
  EXPECT_EQ(pixel(247, 128)[3], 255);
  EXPECT_EQ(pixel(128, 8)[3], 255);
  EXPECT_EQ(pixel(128, 247)[3], 255);
  // The gradient starts at #5a89bd in the top-left corner.
  const auto corner = pixel(40, 40);
  // A tolerance of 12 per channel allows the gradient to have moved a little by the time it
  // reaches (40, 40).
  EXPECT_NEAR(corner[0], 0x5a, 12);
  EXPECT_NEAR(corner[1], 0x89, 12);
  EXPECT_NEAR(corner[2], 0xbd, 12);
  // Straight alpha: a half-covered pixel on a rounded corner keeps the tile's colour instead of being
  // darkened towards black by its coverage.
  bool found_partial = false;
  // Scans row 12, four pixels inside the top edge, from the left edge rightward and stops at the
  // first pixel with alpha strictly between 40 and 200.
  for (std::size_t x = 8; x < 66 && !found_partial; ++x) {
    const auto edge = pixel(x, 12);
    if (edge[3] > 40 && edge[3] < 200) {
      found_partial = true;
      // With premultiplied alpha, a blue near 0xbd at alpha 120 would fall to about 0x59, well
      // under this bound.
      EXPECT_GT(edge[2], 0xa0) << "blue of a partly covered pixel at " << x << ",12";
    }
  }
  // Row 12 has to cross the rounded corner; otherwise the colour check above never runs.
  EXPECT_TRUE(found_partial);
}

TEST(ContextShell, ShellContextCarriesTheRecord) {
  // Converts the built context into the record the shell receives and checks that its fields carry
  // the same values.
  const auto shell_context = app_context::to_shell_context(context());
  EXPECT_EQ(shell_context.identifier, "io.veltrano.halvix.desktop");
  EXPECT_EQ(shell_context.product_name, "Halvix Desktop");
  EXPECT_EQ(shell_context.version, "0.1.9");
  EXPECT_EQ(shell_context.content_security_policy, context().configuration.security.content_security_policy);
  EXPECT_EQ(shell_context.script_hashes, context().assets.global_script_hashes);
  ASSERT_EQ(shell_context.assets.size(), 6u);
  EXPECT_EQ(shell_context.assets[0].key, "/index.html");
  EXPECT_EQ(shell_context.assets[0].mime_type, "text/html");
  EXPECT_EQ(shell_context.icon_width, 256u);
  // Comparing data pointers requires the shell context to view the context's own pixel buffer
  // rather than a copy.
  EXPECT_EQ(shell_context.icon_rgba.data(), context().icon.rgba.data());
  EXPECT_FALSE(shell_context.plugin_settings.contains("updater"));
  ASSERT_TRUE(shell_context.permission);
  // The callback's boolean takes the place of the content kind: true for local, false for remote.
  EXPECT_TRUE(shell_context.permission("list", "launcher", true));
  EXPECT_FALSE(shell_context.permission("list", "launcher", false));
  EXPECT_FALSE(shell_context.permission("list", "desktop-help", true));
  EXPECT_FALSE(shell_context.permission(shell::k_event_emit_command, "launcher", true));
}

}  // namespace
