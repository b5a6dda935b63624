/*
 * Tests reading a server's discovery document in two stages. read_manifest turns JSON text into a
 * Manifest and checks only the shape and the types. apply_field_rules then checks those values
 * against a server address and yields ManifestValues, with the names trimmed and the paths and
 * origins turned into URLs. Helper functions build documents from text pieces, so a case can
 * replace one member or leave it out. Every reading failure gives the single kNoDiscoveryDocument
 * message, while each field rule has its own message and the rules run in an order that several
 * cases pin down.
 */
#include "protocol/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/address.h"

namespace {

using protocol::Manifest;
using protocol::ManifestValues;

// The exact texts the field rules return. The cases compare them word for word, so a change of
// wording must be made here as well.
constexpr const char* kProtocolMessage = "This server does not support Halvix desktop protocol 1.";
constexpr const char* kVersionMessage = "The server supplied an invalid minimum desktop version.";
constexpr const char* kNameMessage = "The institution name is missing or invalid.";
constexpr const char* kTooManyMessage = "The server advertised too many SSO origins.";
constexpr const char* kPathMessage = "The server supplied an invalid desktop path.";
// kIncomplete and kNotOrigin come from checking sign-in origin entries: a bare host gives the
// first, and an http scheme or a path gives the second.
constexpr const char* kIncomplete = "Enter a complete HTTPS server address.";
constexpr const char* kNotOrigin = "Use an HTTPS origin without a path, credentials, query, or fragment.";

// A document with every member, as a well-behaved server sends it.
const std::string kFullDocument = R"({
  "application": "halvix",
  "protocol": 1,
  "minimum_client_version": "0.1.0",
  "login_path": "/login",
  "name": "North School",
  "accent": "#1A2b3C",
  "logo_path": "/logo.png",
  "sso_origins": ["https://sso.example", "https://id.example:8443/"]
})";

// The same members as text pieces, so a case can leave one out or replace it.
struct Member {
  std::string key;
  // value is raw JSON text and is inserted without quoting, so a string value must carry its own
  // quotes.
  std::string value;
};

// Builds one valid value for each member, in a fixed order so that the text built from them is the
// same every time. It differs from kFullDocument in the accent's case and in having only one
// sign-in origin.
std::vector<Member> full_members() {
  return {{"application", R"("halvix")"},
          {"protocol", "1"},
          {"minimum_client_version", R"("0.1.0")"},
          {"login_path", R"("/login")"},
          {"name", R"("North School")"},
          {"accent", R"("#1a2b3c")"},
          {"logo_path", R"("/logo.png")"},
          {"sso_origins", R"(["https://sso.example"])"}};
}

// Joins the members into compact JSON with no spaces, for example {{"a","1"},{"b","\"x\""}} gives
// {"a":1,"b":"x"}. Keys are inserted without escaping, so they must be plain text.
std::string document(const std::vector<Member>& members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ",";
    text += "\"" + members[i].key + "\":" + members[i].value;
  }
  return text + "}";
}

// Replaces every member with this key. If the key is not among them, it is appended as a new
// member, which is how the cases add unknown members such as "extra".
std::string with(const std::string& key, const std::string& value) {
  auto members = full_members();
  bool replaced = false;
  for (auto& member : members) {
    if (member.key == key) {
      member.value = value;
      replaced = true;
    }
  }
  if (!replaced) members.push_back({key, value});
  return document(members);
}

// Removes the member with this key. An unknown key leaves the full document unchanged.
std::string without(const std::string& key) {
  auto members = full_members();
  std::erase_if(members, [&](const Member& m) { return m.key == key; });
  return document(members);
}

// --- Reading -------------------------------------------------------------------------------------

TEST(ManifestRead, ReadsEveryMemberAsSent) {
  // Reading keeps values exactly as sent: the accent keeps its mixed case and an origin keeps its
  // trailing slash. Normalising is left to apply_field_rules.
  const auto manifest = protocol::read_manifest(kFullDocument);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->application, "halvix");
  EXPECT_EQ(manifest->protocol, 1u);
  EXPECT_EQ(manifest->minimum_client_version, "0.1.0");
  EXPECT_EQ(manifest->login_path, "/login");
  EXPECT_EQ(manifest->name, "North School");
  EXPECT_EQ(manifest->accent, "#1A2b3C");
  EXPECT_EQ(manifest->logo_path, "/logo.png");
  EXPECT_EQ(manifest->sso_origins,
            (std::vector<std::string>{"https://sso.example", "https://id.example:8443/"}));
}

TEST(ManifestRead, TakesStringsAfterUnescapingWithoutTrimming) {
  const auto manifest = protocol::read_manifest(with("name", R"("  Caf\u00e9\tN\u00f6rd \n")"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->name, "  Caf\xc3\xa9\tN\xc3\xb6rd \n");
}

TEST(ManifestRead, AcceptsWhatTheWireFormatAllows) {
  struct Case {
    const char* what;
    std::string body;
    std::function<void(const Manifest&)> check;
  };
  // Reading accepts members in any order, whitespace around the object, an optional member that is
  // null or missing, and any protocol in the unsigned 32-bit range, including 0, which only the
  // field rules refuse. Unknown members are ignored whatever they hold: nested known key names,
  // numbers beyond a double, or the same unknown key twice.
  const Case cases[] = {
      {"members in another order, whitespace around",
       " \r\n\t{\"sso_origins\":[],\"accent\":\"x\",\"name\":\"n\","
       "\"login_path\":\"/\",\"minimum_client_version\":\"1\",\"protocol\":7,\"application\":\"a\"} \n",
       [](const Manifest& m) { EXPECT_EQ(m.protocol, 7u); }},
      {"logo_path null", with("logo_path", "null"),
       [](const Manifest& m) { EXPECT_FALSE(m.logo_path.has_value()); }},
      {"logo_path absent", without("logo_path"),
       [](const Manifest& m) { EXPECT_FALSE(m.logo_path.has_value()); }},
      {"sso_origins absent", without("sso_origins"),
       [](const Manifest& m) { EXPECT_TRUE(m.sso_origins.empty()); }},
      {"sso_origins empty", with("sso_origins", "[]"),
       [](const Manifest& m) { EXPECT_TRUE(m.sso_origins.empty()); }},
      {"largest protocol", with("protocol", "4294967295"),
       [](const Manifest& m) { EXPECT_EQ(m.protocol, 4294967295u); }},
      {"protocol zero", with("protocol", "0"), [](const Manifest& m) { EXPECT_EQ(m.protocol, 0u); }},
      {"unknown member holding table keys at depth",
       with("extra", R"({"name": 5, "deep": [[{"protocol": "x"}]]})"),
       [](const Manifest& m) { EXPECT_EQ(m.name, "North School"); }},
      {"unknown member holding a number beyond a double", with("extra", "1e400"),
       [](const Manifest& m) { EXPECT_EQ(m.protocol, 1u); }},
      {"unknown member holding a 400-digit integer", with("extra", "[" + std::string(400, '7') + "]"),
       [](const Manifest& m) { EXPECT_EQ(m.protocol, 1u); }},
      {"unknown member repeated", R"({"x":1,"x":[2],)" + document(full_members()).substr(1),
       [](const Manifest& m) { EXPECT_EQ(m.application, "halvix"); }},
      {"string values of any form", with("accent", R"("")"),
       [](const Manifest& m) { EXPECT_EQ(m.accent, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto manifest = protocol::read_manifest(c.body);
    // On failure the body is printed too, since most bodies are built by the helpers and cannot be
    // seen in the source.
    ASSERT_TRUE(manifest.has_value()) << manifest.error() << "\n" << c.body;
    c.check(*manifest);
  }
}

TEST(ManifestRead, RefusesEverythingElseWithOneMessage) {
  struct Case {
    const char* what;
    std::string body;
  };
  // The NUL cases give the string constructor an explicit length, because a plain literal would
  // stop at the first NUL. The refusals cover bodies that are not JSON, a byte order mark,
  // anything after the object, a root that is not an object, a protocol that is not a plain
  // integer up to 4294967295, wrong types, a repeated known key, invalid UTF-8 and raw control
  // characters.
  std::vector<Case> cases = {
      {"empty body", ""},
      {"blank body", " \n"},
      {"an HTML page", "<!doctype html><title>Not found</title>"},
      {"byte order mark", "\xEF\xBB\xBF" + document(full_members())},
      {"second value after the object", document(full_members()) + " {}"},
      {"text after the object", document(full_members()) + "x"},
      {"NUL byte after the object", document(full_members()) + std::string(1, '\0')},
      {"NUL byte before more text", document(full_members()) + std::string("\n\0{}", 4)},
      {"an array of the values", R"(["halvix",1,"0.1.0","/login","N","#000000",null,[]])"},
      {"a string", R"("halvix")"},
      {"unterminated", document(full_members()).substr(0, 40)},
      {"protocol as string", with("protocol", R"("1")")},
      {"protocol as 1.0", with("protocol", "1.0")},
      {"protocol with exponent", with("protocol", "1e0")},
      {"protocol negative", with("protocol", "-1")},
      {"protocol negative zero", with("protocol", "-0")},
      {"protocol above 32 bits", with("protocol", "4294967296")},
      {"protocol above 64 bits", with("protocol", "18446744073709551616")},
      {"protocol null", with("protocol", "null")},
      {"protocol beyond a double", with("protocol", "1e400")},
      {"name as number", with("name", "5")},
      {"name as null", with("name", "null")},
      {"application as list", with("application", R"(["halvix"])")},
      {"accent as object", with("accent", R"({"r":1})")},
      {"logo_path as boolean", with("logo_path", "false")},
      {"sso_origins null", with("sso_origins", "null")},
      {"sso_origins as string", with("sso_origins", R"("https://sso.example")")},
      {"sso_origins element not a string", with("sso_origins", R"(["https://sso.example", 5])")},
      {"sso_origins element null", with("sso_origins", R"([null])")},
      {"sso_origins nested list", with("sso_origins", R"([["https://sso.example"]])")},
      {"second name",
       document(full_members()).substr(0, document(full_members()).size() - 1) + R"(,"name":"Other"})"},
      {"invalid UTF-8 in a string", with("name", "\"North \xff School\"")},
      {"raw control character in a string", with("name", "\"North\tSchool\"")},
  };
  // Adds a missing-member case for each required member. logo_path and sso_origins are skipped
  // because they may be absent.
  for (const auto& member : full_members()) {
    if (member.key == "logo_path" || member.key == "sso_origins") continue;
    cases.push_back({"required member missing", without(member.key)});
  }
  for (const auto& c : cases) {
    const auto manifest = protocol::read_manifest(c.body);
    ASSERT_FALSE(manifest.has_value()) << c.what << "\n" << c.body;
    // Every refusal must give the same message, whatever went wrong.
    EXPECT_EQ(manifest.error(), protocol::kNoDiscoveryDocument) << c.what;
  }
}

// --- Field rules ---------------------------------------------------------------------------------

Manifest valid_manifest() {
  // Passes every rule, with no logo and no sign-in origins, so each case can change one field and
  // see only that rule act.
  return Manifest{.application = "halvix",
                  .protocol = 1,
                  .minimum_client_version = "0.1.0",
                  .login_path = "/login",
                  .name = "North School",
                  .accent = "#1a2b3c",
                  .logo_path = std::nullopt,
                  .sso_origins = {}};
}

// One field-rule case: a label, a change to the valid manifest, and the expected message, which is
// empty when the rules should pass.
struct RuleCase {
  const char* what;
  std::function<void(Manifest&)> change;
  std::string message;  // empty: the rules pass
};

class FieldRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server origin that the login and logo paths are resolved against.
    auto server = protocol::server("https://school.example");
    ASSERT_TRUE(server.has_value()) << server.error();
    m_server = *server;
  }

  // Builds a fresh valid manifest for each call, so a change never carries over from one case to
  // the next.
  std::expected<ManifestValues, std::string> apply(const std::function<void(Manifest&)>& change) const {
    Manifest manifest = valid_manifest();
    change(manifest);
    return protocol::apply_field_rules(manifest, m_server);
  }

  // Applies each case's change to a valid document and expects its message, or success.
  void check(const std::vector<RuleCase>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto values = apply(c.change);
      if (c.message.empty()) {
        EXPECT_TRUE(values.has_value()) << values.error();
      } else {
        // ASSERT stops this case before error() is read, so a result that wrongly succeeds does
        // not go on to compare a message.
        ASSERT_FALSE(values.has_value());
        EXPECT_EQ(values.error(), c.message);
      }
    }
  }

  url::Url m_server;
};

TEST_F(FieldRules, ValidDocumentGivesItsValues) {
  const auto values = apply([](Manifest& m) {
    m.name = " \t North School \n";
    m.accent = "#AbCdEf";
    m.login_path = "/auth/../sign-in?next=%2F";
    m.logo_path = "/static/logo.png";
    m.sso_origins = {" HTTPS://Login.Example:443 ", "https://sso.example:8443/", "https://school.example",
                     "https://login.example"};
  });
  ASSERT_TRUE(values.has_value()) << values.error();
  EXPECT_EQ(values->name, "North School");
  EXPECT_EQ(values->accent, "#AbCdEf");
  EXPECT_EQ(values->login_url.href(), "https://school.example/sign-in?next=%2F");
  ASSERT_TRUE(values->logo_url.has_value());
  EXPECT_EQ(values->logo_url->href(), "https://school.example/static/logo.png");
  // Document order, duplicates and the server's own origin all stay.
  std::vector<std::string> origins;
  for (const auto& origin : values->sso_origins) origins.push_back(origin.href());
  EXPECT_EQ(origins, (std::vector<std::string>{"https://login.example/", "https://sso.example:8443/",
                                               "https://school.example/", "https://login.example/"}));
}

// application must match exactly, with no change of case and no blanks, and protocol must be
// exactly 1. This check runs before the version check.
TEST_F(FieldRules, ApplicationAndProtocol) {
  check({
      {"protocol 2", [](Manifest& m) { m.protocol = 2; }, kProtocolMessage},
      {"protocol 0", [](Manifest& m) { m.protocol = 0; }, kProtocolMessage},
      {"capitalised application", [](Manifest& m) { m.application = "Halvix"; }, kProtocolMessage},
      {"application with blanks", [](Manifest& m) { m.application = " halvix"; }, kProtocolMessage},
      {"empty application", [](Manifest& m) { m.application = ""; }, kProtocolMessage},
      {"checked before the version",
       [](Manifest& m) {
         m.protocol = 3;
         m.minimum_client_version = "nonsense";
       },
       kProtocolMessage},
  });
}

// The passing and failing cases place the client at 0.1.9. Each part of a version must be a number
// without leading zeros that fits in 64 bits. Text that is not valid gives kVersionMessage, while
// a version that is too new is quoted back word for word in the message.
TEST_F(FieldRules, MinimumVersion) {
  const auto version = [](const char* text) {
    return [text](Manifest& m) { m.minimum_client_version = text; };
  };
  // The trailing underscore is needed because requires is a keyword in C++20.
  const auto requires_ = [](const char* text) {
    return std::string("This institution requires Halvix Desktop ") + text + " or newer.";
  };
  check({
      {"own version", version("0.1.9"), ""},
      {"older patch", version("0.1.8"), ""},
      {"older minor, large patch", version("0.0.99"), ""},
      {"own version as pre-release", version("0.1.9-rc.1"), ""},
      {"own pre-release with build metadata", version("0.1.9-rc.1+build.3"), ""},
      {"older with build metadata", version("0.1.8+build.3"), ""},
      {"zero", version("0.0.0"), ""},
      {"newer patch", version("0.1.10"), requires_("0.1.10")},
      {"newer minor", version("0.2.0"), requires_("0.2.0")},
      {"newer major as pre-release", version("1.0.0-alpha"), requires_("1.0.0-alpha")},
      {"own version with build metadata", version("0.1.9+build.5"), requires_("0.1.9+build.5")},
      {"newer with everything", version("2.0.0-rc.1+sha.abc"), requires_("2.0.0-rc.1+sha.abc")},
      {"huge", version("18446744073709551615.0.0"), requires_("18446744073709551615.0.0")},
      {"leading v", version("v0.1.9"), kVersionMessage},
      {"two numbers", version("0.1"), kVersionMessage},
      {"leading zero", version("0.01.9"), kVersionMessage},
      {"blank before", version(" 0.1.9"), kVersionMessage},
      {"blank after", version("0.1.9 "), kVersionMessage},
      {"empty", version(""), kVersionMessage},
      {"beyond 64 bits", version("18446744073709551616.0.0"), kVersionMessage},
      {"checked before the name",
       [](Manifest& m) {
         // The version is checked before the name, so the empty name here does not change the
         // message.
         m.minimum_client_version = "9.0.0";
         m.name = "";
       },
       requires_("9.0.0")},
  });
}

// The 100-character limit counts code points, not bytes, so 100 two-byte letters (200 bytes) pass.
// Blanks at both ends are trimmed before counting. Any control character inside the name refuses
// it, as do invalid UTF-8, a truncated sequence and an encoded surrogate.
TEST_F(FieldRules, Name) {
  const auto name = [](std::string text) { return [text](Manifest& m) { m.name = text; }; };
  std::string accented_100;
  for (int i = 0; i < 100; ++i) accented_100 += "\xc3\xa9";  // é, two bytes each
  check({
      {"100 characters", name(std::string(100, 'n')), ""},
      {"101 characters", name(std::string(101, 'n')), kNameMessage},
      {"100 accented letters", name(accented_100), ""},
      {"101 accented letters", name(accented_100 + "\xc3\xa9"), kNameMessage},
      {"100 characters inside blanks", name("  \n" + std::string(100, 'n') + "\t "), ""},
      {"blanks only", name(" \t\r\n "), kNameMessage},
      {"empty", name(""), kNameMessage},
      {"tab inside", name("North\tSchool"), kNameMessage},
      {"line feed inside", name("North\nSchool"), kNameMessage},
      {"DEL inside", name("North\x7fSchool"), kNameMessage},
      {"C1 control inside", name("North\xc2\x80School"), kNameMessage},
      {"next line (a space and a control) inside", name("North\xc2\x85School"), kNameMessage},
      {"other Unicode spaces around", name("\xc2\xa0\xe3\x80\x80North\xe2\x80\xa8\xc2\x85"), ""},
      {"Unicode spaces inside are fine", name("North\xc2\xa0School"), ""},
      {"invalid UTF-8", name("North \xff School"), kNameMessage},
      {"truncated UTF-8 at the end", name("North \xc3"), kNameMessage},
      {"encoded surrogate", name("North \xed\xa0\x80"), kNameMessage},
  });

  // Unicode spaces at both ends are trimmed as well, not only ASCII blanks.
  const auto trimmed = apply(name("\xc2\xa0\xe3\x80\x80 North School\xe2\x80\xa8\xc2\x85"));
  ASSERT_TRUE(trimmed.has_value()) << trimmed.error();
  EXPECT_EQ(trimmed->name, "North School");
}

// The accent is kept only when it is "#" followed by exactly six hex digits, in any case. Anything
// else, such as "#fff" with three digits or text with a leading blank, falls back to "#426b97"
// without an error.
TEST_F(FieldRules, AccentIsKeptOnlyWhenWellFormed) {
  struct Case {
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {
      {"#1a2b3c", "#1a2b3c"},
      {"#ABCDEF", "#ABCDEF"},
      {"#aBcDeF", "#aBcDeF"},
      {"#fff", "#426b97"},
      {"red", "#426b97"},
      {"", "#426b97"},
      {"#1a2b3c4", "#426b97"},
      {"1a2b3c4", "#426b97"},
      {"#1a2b3g", "#426b97"},
      {" #1a2b3c", "#426b97"},
      {"#12345\xc3\xa9", "#426b97"},
      {"#1234\xc3\xa9", "#426b97"},
      {"##12345", "#426b97"},
  };
  for (const auto& c : cases) {
    const auto values = apply([&](Manifest& m) { m.accent = c.sent; });
    ASSERT_TRUE(values.has_value()) << values.error();
    EXPECT_EQ(values->accent, c.kept) << c.sent;
  }
}

TEST_F(FieldRules, SignInOrigins) {
  const auto origins = [](std::vector<std::string> list) {
    return [list](Manifest& m) { m.sso_origins = list; };
  };
  std::vector<std::string> sixteen;
  // Sixteen distinct origins, sso0 to sso15, which reaches the limit exactly.
  for (int i = 0; i < 16; ++i) sixteen.push_back("https://sso" + std::to_string(i) + ".example");
  auto seventeen = sixteen;
  seventeen.push_back("https://sso16.example");
  // The count of origins is checked before any entry is read, so 17 invalid entries still give
  // kTooManyMessage. Entries are then read in order, and the first failing one decides the
  // message; both checks run before the login path.
  check({
      {"none", origins({}), ""},
      {"sixteen", origins(sixteen), ""},
      {"seventeen", origins(seventeen), kTooManyMessage},
      {"seventeen invalid entries are counted before any is read",
       origins(std::vector<std::string>(17, "not a url")), kTooManyMessage},
      {"counted before the login path",
       [&](Manifest& m) {
         m.sso_origins = seventeen;
         m.login_path = "";
       },
       kTooManyMessage},
      {"an origin with a path", origins({"https://sso.example/login"}), kNotOrigin},
      {"a plain host", origins({"sso.example"}), kIncomplete},
      {"http", origins({"http://sso.example"}), kNotOrigin},
      {"first failing entry decides", origins({"https://ok.example", "sso.example", "http://x.example"}),
       kIncomplete},
      {"checked before the login path",
       [](Manifest& m) {
         m.sso_origins = {"https://sso.example/path"};
         m.login_path = "";
       },
       kNotOrigin},
  });
}

TEST_F(FieldRules, LoginAndLogoPaths) {
  const auto login = [](std::string path) { return [path](Manifest& m) { m.login_path = path; }; };
  const auto logo = [](std::optional<std::string> path) {
    return [path](Manifest& m) { m.logo_path = path; };
  };
  // A path must start with a single slash and must not be empty. A login path may not have a
  // fragment, even an empty one, a leading blank or a backslash. The logo may be absent and may
  // carry a query, but it may not point to another host.
  check({
      {"login at the root", login("/"), ""},
      {"login empty", login(""), kPathMessage},
      {"login relative", login("sign-in"), kPathMessage},
      {"login to another authority", login("//evil.example/"), kPathMessage},
      {"login with a fragment", login("/login#x"), kPathMessage},
      {"login with an empty fragment", login("/login#"), kPathMessage},
      {"login with a leading blank", login(" /login"), kPathMessage},
      {"login through a backslash", login("/\\evil.example/"), kPathMessage},
      {"no logo", logo(std::nullopt), ""},
      {"logo empty", logo(""), kPathMessage},
      {"logo elsewhere", logo("https://cdn.example/logo.png"), kPathMessage},
      {"logo with a query", logo("/logo.png?v=2"), ""},
  });

  const auto values = apply(login("/a/b/../c?x=1"));
  ASSERT_TRUE(values.has_value()) << values.error();
  EXPECT_EQ(values->login_url.href(), "https://school.example/a/c?x=1");
  EXPECT_FALSE(values->logo_url.has_value());
}

// Reading and the rules together keep the accent's case as sent and the second origin's port 8443,
// trailing slash included.
TEST_F(FieldRules, ReadAndAppliedTogether) {
  const auto manifest = protocol::read_manifest(kFullDocument);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  const auto values = protocol::apply_field_rules(*manifest, m_server);
  ASSERT_TRUE(values.has_value()) << values.error();
  EXPECT_EQ(values->name, "North School");
  EXPECT_EQ(values->accent, "#1A2b3C");
  EXPECT_EQ(values->login_url.href(), "https://school.example/login");
  EXPECT_EQ(values->logo_url->href(), "https://school.example/logo.png");
  ASSERT_EQ(values->sso_origins.size(), 2u);
  EXPECT_EQ(values->sso_origins[1].href(), "https://id.example:8443/");
}

}  // namespace
