// The sign-in overlay's script text: the settings JSON it carries (compact, keys in order, only the escapes
// JSON needs) and the frame around it. What the script does in a page is checked in a real web view by the
// end-to-end test tests/e2e/signin_overlay_e2e_test.cpp.
#include "main/signin_overlay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "embedded_assets.h"

namespace {

using Json = nlohmann::json;

// A URL that does not parse records a non-fatal failure and yields a fallback address, so one bad
// case cannot stop the cases after it.
url::Url parse(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *url::Url::parse("https://unused.invalid/");
}

// The opening the script must begin with: an arrow function that declares the settings object,
// whose JSON follows directly.
constexpr std::string_view k_head = "(() => { const settings = ";

// Keys sorted css, mark, name, origin, path, with no spaces after ':' or ','.
TEST(SignInSettings, IsCompactWithEveryKeyInAscendingOrder) {
  EXPECT_EQ(sign_in_settings(parse("https://campus.example/login"), "Campus", "a{}", "<svg/>"),
            R"({"css":"a{}","mark":"<svg/>","name":"Campus","origin":"https://campus.example","path":"/login"})");
}

// The origin drops the default port 443 but keeps 8443, lowercases the host and gives an
// international host in its ASCII-compatible form; the path loses query and fragment, keeps a
// trailing slash and percent-encodes spaces and non-ASCII bytes.
TEST(SignInSettings, OriginAndPathComeFromTheSignInAddress) {
  struct Case {
    const char* login_url;
    const char* origin;
    const char* path;
  } cases[] = {
      {"https://campus.example/login", "https://campus.example", "/login"},
      {"https://campus.example:443/login", "https://campus.example", "/login"},
      {"https://campus.example:8443/login/", "https://campus.example:8443", "/login/"},
      {"https://CAMPUS.example/login?next=/home#top", "https://campus.example", "/login"},
      {"https://campus.example/", "https://campus.example", "/"},
      {"https://campus.example/sign in/é", "https://campus.example", "/sign%20in/%C3%A9"},
      {"https://bücher.example/login", "https://xn--bcher-kva.example", "/login"},
      {"https://127.0.0.1:9443/auth/login", "https://127.0.0.1:9443", "/auth/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login_url);
    // The name, css and mark do not affect origin or path, so they are left short or empty.
    Json settings = Json::parse(sign_in_settings(parse(c.login_url), "Campus", "", ""));
    EXPECT_EQ(settings["origin"], c.origin);
    EXPECT_EQ(settings["path"], c.path);
  }
}

TEST(SignInSettings, EscapesOnlyWhatJsonRequires) {
  // The rule is JSON's own: quote, backslash and characters below 0x20 are escaped; markup, the
  // 0x7f byte, U+2028, U+2029 and emoji are written raw.
  struct Case {
    const char* name;
    std::string_view value;
    const char* written;  // the JSON string as it appears in the settings, quotes included
  } cases[] = {
      {"quotation mark and reverse solidus", R"(St. "Mary's" \ College)", R"("St. \"Mary's\" \\ College")"},
      {"markup stays text", "<b>Bold</b></script>", R"("<b>Bold</b></script>")"},
      {"short escapes", "a\b\f\n\r\tz", R"("a\b\f\n\r\tz")"},
      {"other control characters", std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
      {"non-ASCII as it is", "Universität Zürich \u2028 \u2029 😀", "\"Universität Zürich \u2028 \u2029 😀\""},
      {"empty", "", R"("")"},
  };
  // With css and mark empty, the first "name": in the JSON is the key itself, so the value starts
  // right after it.
  const std::string before = R"("name":)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = sign_in_settings(parse("https://campus.example/login"), c.value, "", "");
    auto at = json.find(before);
    ASSERT_NE(at, std::string::npos) << json;
    // Only the expected length is compared, so a longer value would pass here; reading the JSON
    // back on the next line covers that.
    EXPECT_EQ(json.substr(at + before.size(), std::string_view(c.written).size()), c.written) << json;
    // Read back by a JSON parser, the name is exactly what went in.
    EXPECT_EQ(Json::parse(json)["name"], std::string(c.value));
  }
}

TEST(SignInOverlayScript, IsAnArrowFunctionCalledAtOnceAroundTheSettings) {
  const url::Url login = parse("https://campus.example/login");
  const std::string settings = sign_in_settings(login, "Campus", "a{}", "<svg/>");
  const std::string script = sign_in_overlay_script(login, "Campus", "a{}", "<svg/>");
  // Every offset in these tests is counted from k_head, so its length is pinned first.
  ASSERT_EQ(k_head.size(), 26U);
  ASSERT_TRUE(script.starts_with(k_head));
  // The settings JSON sits verbatim right after the head, with nothing between.
  EXPECT_EQ(script.substr(k_head.size(), settings.size()), settings);
  const std::string program = script.substr(k_head.size() + settings.size());
  // The program starts with a statement separator and a check on window.top; only the first 60
  // characters are printed on failure.
  EXPECT_TRUE(program.starts_with("; if (window.top !== window ||")) << program.substr(0, 60);
  EXPECT_TRUE(program.ends_with("})();"));
}

// A name made to end the string and the function early still lands inside the JSON string: the program
// after the settings is the same text whatever the name.
TEST(SignInOverlayScript, InstitutionValuesCannotChangeTheProgram) {
  const url::Url login = parse("https://campus.example/login");
  const std::string plain = sign_in_overlay_script(login, "Campus", "", "");
  // The program text that follows plain settings, used as the reference for every hostile name
  // below.
  const std::string plain_program = plain.substr(k_head.size() + sign_in_settings(login, "Campus", "", "").size());
  // Each name tries to end the string early: with a bare quote, with an escaped quote, or with a
  // newline followed by a closing of the function.
  for (std::string_view name : {R"(x"}; alert(1); ({"a":")", R"(\"); alert(1); //)", "\n})(); alert(1); (() => {"}) {
    SCOPED_TRACE(name);
    const std::string settings = sign_in_settings(login, name, "", "");
    const std::string script = sign_in_overlay_script(login, name, "", "");
    // Whatever the name holds, it comes back unchanged from the JSON, so it stayed inside one
    // string value.
    EXPECT_EQ(Json::parse(settings)["name"], std::string(name));
    // The text after the settings is identical to the plain one, so no name reaches the program.
    EXPECT_EQ(script.substr(k_head.size() + settings.size()), plain_program);
  }
}

// The overload taking a verified institution fills the settings from the built-in stylesheet, the
// embedded mark and the profile name.
TEST(SignInOverlayScript, WindowScriptCarriesTheOverlaysStyleAndTheEmbeddedMark) {
  protocol::Verified verified;
  verified.fresh_profile.server = parse("https://campus.example:8443/");
  verified.fresh_profile.name = "Campus \"North\"";
  // A trailing slash and a query, to show which parts of the sign-in address reach the settings.
  verified.login_url = parse("https://campus.example:8443/auth/login/?next=1");
  verified.sso_urls = {parse("https://sso.example/")};
  const std::string script = sign_in_overlay_script(verified);
  ASSERT_TRUE(script.starts_with(k_head));
  // The settings end where the program begins.
  const auto end = script.find("; if (window.top !== window ||");
  ASSERT_NE(end, std::string::npos);
  Json settings = Json::parse(script.substr(k_head.size(), end - k_head.size()));
  // The whole object is compared, so the settings hold exactly these five keys; the path keeps the
  // trailing slash and drops "?next=1".
  EXPECT_EQ(settings, (Json{{"css", std::string(sign_in_overlay_css())},
                            {"mark", std::string(assets::mark_svg())},
                            {"name", "Campus \"North\""},
                            {"origin", "https://campus.example:8443"},
                            {"path", "/auth/login/"}}));
  // The embedded mark is SVG markup.
  EXPECT_TRUE(std::string(assets::mark_svg()).starts_with("<svg"));
}

}  // namespace
