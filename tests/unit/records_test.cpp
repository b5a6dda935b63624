/*
 * Checks how stored records are read and written. read_profiles parses the institution list and
 * last-used id into Profiles, read_managed parses the managed file, and to_json writes Profiles
 * and Saved back as compact text with a fixed key order. The writing tests require exact output,
 * null for each absent optional field, and text that reads back unchanged whatever it holds. The
 * reading tests cover documents that must be accepted (missing optional fields, unknown keys
 * skipped at any depth, other UUID spellings, the array form of each record) and documents that
 * must be refused. For a refused document, the whole failure text must name the first problem met
 * and its line and column. A final sweep feeds every prefix of a document, and every one-byte
 * change to it, through the reader.
 */
#include "main/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both ids are written in the lowercase hyphenated form that to_json produces, so expected output
// can be built directly from them.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// One stored institution in the form the program writes.
std::string profile_json(const std::string& id = kId, const std::string& server = "https://school.example/") {
  return R"({"id":")" + id + R"(","server":")" + server +
         R"(","name":"North School","accent":"#1a2b3c","logo":null,"managed":false})";
}

// last is inserted as raw JSON. Callers pass "null" or an already quoted id, such as "\"" + kId +
// "\"".
std::string profiles_json(const std::string& entries, const std::string& last = "null") {
  return R"({"institutions":[)" + entries + R"(],"last":)" + last + "}";
}

// --- Writing ------------------------------------------------------------------------------------

TEST(RecordsWrite, EmptyListIsCompactWithNullLast) {
  EXPECT_EQ(to_json(Profiles{}), R"({"institutions":[],"last":null})");
}

TEST(RecordsWrite, ProfilesKeepKeyOrderAndWriteNoneAsNull) {
  // Two profiles are read, with last naming the first one. Then the second profile is given a logo
  // and managed=true, so one output shows both a null logo and a string logo.
  auto read = read_profiles(
      profiles_json(profile_json() + "," + profile_json(kOtherId), std::string("\"") + kId + "\""));
  ASSERT_TRUE(read.has_value()) << read.error();
  read->institutions[1].logo = "data:image/png;base64,AAAA";
  read->institutions[1].managed = true;
  EXPECT_EQ(to_json(*read),
            std::string(R"({"institutions":[)") + profile_json() + "," + R"({"id":")" + kOtherId +
                R"(","server":"https://school.example/","name":"North School","accent":"#1a2b3c",)"
                R"("logo":"data:image/png;base64,AAAA","managed":true}],"last":")" +
                kId + R"("})");
}

TEST(RecordsWrite, Saved) {
  // The Saved record is written first with open_error unset, which must come out as null, and then
  // with a message.
  Saved saved{.id = *protocol::Uuid::parse(kId), .open_error = std::nullopt};
  EXPECT_EQ(to_json(saved), std::string(R"({"id":")") + kId + R"(","open_error":null})");
  saved.open_error = "The window could not open.";
  EXPECT_EQ(to_json(saved),
            std::string(R"({"id":")") + kId + R"(","open_error":"The window could not open."})");
}

TEST(RecordsWrite, EscapedTextsReadBackUnchanged) {
  // The NUL is appended as a separate char, because a NUL inside the literal would end the const
  // char* that std::string is built from. The text also holds control characters and multi-byte
  // characters.
  const std::string awkward =
      std::string("quote \" backslash \\ slash / tab \t newline \n nul ") + '\0' + " \x1f bell \x07 é 漢字 😀";
  auto profiles = read_profiles(profiles_json(profile_json()));
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  profiles->institutions[0].name = awkward;
  profiles->institutions[0].accent = awkward;
  profiles->institutions[0].logo = awkward;
  const std::string text = to_json(*profiles);
  // The raw newline inside the texts must come out escaped, so the whole document stays on one
  // line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto again = read_profiles(text);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->institutions[0].name, awkward);
  EXPECT_EQ(again->institutions[0].accent, awkward);
  EXPECT_EQ(again->institutions[0].logo, awkward);
  // Writing what was read back gives the same bytes again, so repeated saves do not drift.
  EXPECT_EQ(to_json(*again), text);
}

// Plain ASCII texts are written without the escaping pass; one character that needs escaping anywhere
// in an otherwise plain text must still send it through the escaping.
TEST(RecordsWrite, OneCharacterToEscapeInAPlainTextIsEscaped) {
  const std::string plain = "data:image/png;base64,iVBORw0KGgo+/=";
  // std::string(1, '\0') gives a one-character string holding a NUL. Writing "\0" would give an
  // empty string.
  const std::vector<std::string> specials = {"\"", "\\", std::string(1, '\x1f'), std::string(1, '\0'), "\x7f", "/"};
  for (const std::string& special : specials) {
    // Each special character is placed at the start, at the end, and after the first 10 characters
    // of the plain text.
    for (const std::string& text : {special + plain, plain + special, plain.substr(0, 10) + special + plain}) {
      auto profiles = read_profiles(profiles_json(profile_json()));
      ASSERT_TRUE(profiles.has_value()) << profiles.error();
      profiles->institutions[0].logo = text;
      const auto again = read_profiles(to_json(*profiles));
      ASSERT_TRUE(again.has_value()) << again.error() << " for " << testing::PrintToString(text);
      EXPECT_EQ(again->institutions[0].logo, text);
    }
  }
}

// Only the plain prefix and a successful re-read are required. How the bytes that are not valid
// UTF-8 are written is left open.
TEST(RecordsWrite, InvalidUtf8InATextStillGivesValidJson) {
  auto read = read_profiles(profiles_json(profile_json()));
  ASSERT_TRUE(read.has_value()) << read.error();
  read->institutions[0].name = "bad \xff\xfe byte";
  const std::string text = to_json(*read);
  const auto again = read_profiles(text);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_THAT(again->institutions[0].name, StartsWith("bad "));
}

// --- Reading: accepted documents ----------------------------------------------------------------

TEST(RecordsRead, ReadsEveryField) {
  // An empty name and an accent that is not a colour are both accepted. Only id, server and last
  // are checked for form.
  const std::string doc = profiles_json(
      R"({"id":")" + std::string(kId) +
          R"(","server":"https://school.example/","name":"","accent":"not a colour","logo":"data:x","managed":true})",
      std::string("\"") + kOtherId + "\"");
  const auto profiles = read_profiles(doc);
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  ASSERT_EQ(profiles->institutions.size(), 1u);
  const auto& p = profiles->institutions[0];
  EXPECT_EQ(p.id.to_string(), kId);
  EXPECT_EQ(p.server.href(), "https://school.example/");
  EXPECT_EQ(p.name, "");  // texts are not tested for form
  EXPECT_EQ(p.accent, "not a colour");
  EXPECT_EQ(p.logo, "data:x");
  EXPECT_TRUE(p.managed);
  ASSERT_TRUE(profiles->last.has_value());
  EXPECT_EQ(profiles->last->to_string(), kOtherId);
}

// A document already in canonical form, including a server with an explicit port, must come back
// from to_json unchanged.
TEST(RecordsRead, CanonicalFileRoundTripsByteForByte) {
  const std::string doc =
      profiles_json(profile_json() + "," + profile_json(kOtherId, "https://b.example:8443/"),
                    std::string("\"") + kOtherId + "\"");
  const auto profiles = read_profiles(doc);
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  EXPECT_EQ(to_json(*profiles), doc);
}

TEST(RecordsRead, OptionalFieldsMissingOrNullReadAsNoneAndComeBackAsNull) {
  const std::string without_logo =
      R"({"id":")" + std::string(kId) +
      R"(","server":"https://school.example/","name":"N","accent":"#000000","managed":false})";
  // The same profile is read twice: once with last absent and once with last null. logo is absent
  // in both documents.
  for (const std::string& doc : {std::string(R"({"institutions":[)") + without_logo + "]}",
                                 std::string(R"({"institutions":[)") + without_logo + R"(],"last":null})"}) {
    SCOPED_TRACE(doc);
    const auto profiles = read_profiles(doc);
    ASSERT_TRUE(profiles.has_value()) << profiles.error();
    EXPECT_FALSE(profiles->institutions[0].logo.has_value());
    EXPECT_FALSE(profiles->last.has_value());
    EXPECT_THAT(to_json(*profiles), HasSubstr(R"("logo":null,"managed":false}],"last":null})"));
  }
}

TEST(RecordsRead, IdsInAnyAcceptedFormComeBackLowercaseHyphenated) {
  // Uppercase, braced, unhyphenated, and urn-prefixed in lower and upper case. Each one must be
  // written back exactly as kId.
  const char* forms[] = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5bd9cb469fa16570867728950e",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    // Both the profile id and last use the form under test, and the output must match the
    // canonical document.
    const auto profiles = read_profiles(profiles_json(profile_json(form), std::string("\"") + form + "\""));
    ASSERT_TRUE(profiles.has_value()) << profiles.error();
    EXPECT_EQ(to_json(*profiles), profiles_json(profile_json(), std::string("\"") + kId + "\""));
  }
}

TEST(RecordsRead, StoredServerIsTakenAsTheUrlParserReadsIt) {
  // The URL parser lowercases the scheme and host, drops the default port 443, and adds the root
  // path "/".
  const auto profiles = read_profiles(profiles_json(profile_json(kId, "HTTPS://School.EXAMPLE:443")));
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  EXPECT_EQ(profiles->institutions[0].server.href(), "https://school.example/");
  // The address rules are not applied to stored profiles: any absolute URL is kept.
  const auto other = read_profiles(profiles_json(profile_json(kId, "http://user@host.example/path?q#f")));
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->institutions[0].server.href(), "http://user@host.example/path?q#f");
}

TEST(RecordsRead, UnknownKeysAreSkippedWithTheirValuesAtAnyLevel) {
  // Fields with the real names inside skipped values, such as "institutions":5 under extra and
  // "managed":"no" under also, must not be read as the real fields.
  const std::string doc =
      R"( { "version": 3, "extra": {"institutions": 5, "deep": [[{"id": null}], {"a": [1, 2.5e3, true]}]},
            "institutions": [ {"id":")" +
      std::string(kId) +
      R"(", "colour": ["x"], "server":"https://school.example/","name":"N","accent":"#000000",
            "managed":false, "also": {"managed": "no"}} ], "z": null } )";
  const auto profiles = read_profiles(doc);
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  ASSERT_EQ(profiles->institutions.size(), 1u);
  // false comes from the profile's own managed field. The nested "no" is skipped and does not
  // cause a type error.
  EXPECT_FALSE(profiles->institutions[0].managed);
  // Unknown keys are dropped, so they do not appear in the written text.
  EXPECT_EQ(to_json(*profiles).find("extra"), std::string::npos);
}

// Skipped members are skipped whatever their value, numbers beyond the range of a double included.
TEST(RecordsRead, NumbersBeyondADoubleInSkippedMembersAreSkipped) {
  // 400 nines is far above the largest double, about 1.8e308.
  const std::string digits(400, '9');
  const std::string profile_with_extra = R"({"id":")" + std::string(kId) +
                                         R"(","server":"https://school.example/","name":"N","accent":"#000000",)"
                                         R"("size":-1e999,"managed":false})";
  const std::string documents[] = {
      R"({"institutions":[],"x":1e400})",
      R"({"institutions":[],"x":)" + digits + "}",
      R"({"x":-)" + digits + R"(.5e10,"institutions":[]})",
      R"({"x":[1,{"y":[1E+400]}],"institutions":[],"z":)" + digits + "}",
      // Strings that look like such numbers stay strings, and a small number after a huge one is read.
      R"({"x":"1e400","institutions":[],"y":[1e400,"\"1e400",2]})",
      R"({"x":["a\\",1e400,"\\\"",-1e400],"institutions":[]})",
      profiles_json(profile_with_extra),
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document.substr(0, 120));
    const auto profiles = read_profiles(document);
    ASSERT_TRUE(profiles.has_value()) << profiles.error();
    // documents[6] is the only document that carries a profile. Every other document has an empty
    // list.
    EXPECT_EQ(profiles->institutions.size(), document == documents[6] ? 1u : 0u);
  }
}

// The store keeps a failed read's text and the launcher page shows it, so input quoted in it is cut
// however long it was: numbers and keys as well as strings.
TEST(RecordsRead, HugeNumbersAndKeysAreQuotedInPart) {
  // Each string is 1 << 20 = 1048576 characters long. The cut forms hold the first 64 characters
  // that the messages quote.
  const std::string megabyte(1 << 20, '9');
  const std::string key(1 << 20, 'k');
  const std::string cut_digits(64, '9');
  const std::string cut_key(64, 'k');
  // The two-byte sequence sits at bytes 64 and 65, so a 64-byte cut would split it.
  const std::string split_key = std::string(63, 'k') + "\xc3\xa9" + key;
  struct Case {
    const char* what;
    std::string document;
    std::string message;
  };
  const Case cases[] = {
      {"a megabyte of digits, beyond a double", R"({"institutions":[],"last":)" + megabyte + "}",
       "invalid type: floating point `" + cut_digits + "...`, expected a UUID string or null at line 1 column " +
           std::to_string(26 + megabyte.size())},
      {"a megabyte of decimals", R"({"institutions":[],"last":0.)" + megabyte + "}",
       "invalid type: floating point `0." + std::string(62, '9') +
           "...`, expected a UUID string or null at line 1 column " + std::to_string(28 + megabyte.size())},
      {"a megabyte long key given twice", R"({"institutions":[],")" + key + R"(":1,")" + key + R"(":2})",
       "duplicate field `" + cut_key + "...` at line 1 column " + std::to_string(2 * key.size() + 26)},
      // The cut steps back over a character that would be split.
      {"a long key with a two-byte character at the cut, given twice",
       R"({")" + split_key + R"(":1,"institutions":[],")" + split_key + R"(":1})",
       "duplicate field `" + std::string(63, 'k') + "...` at line 1 column " +
           std::to_string(2 * split_key.size() + 26)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = read_profiles(c.document);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(RecordsRead, DeeplyNestedSkippedValueDoesNotExhaustTheStack) {
  // 200000 nested lists inside a skipped member. Skipping them must not take one stack frame per
  // level.
  constexpr std::size_t kDepth = 200000;
  const std::string doc =
      R"({"skip":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"institutions":[]})";
  const auto profiles = read_profiles(doc);
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  EXPECT_TRUE(profiles->institutions.empty());

  // The same nesting left unclosed must fail with an end-of-input message instead of being
  // accepted.
  const std::string unclosed = R"({"skip":)" + std::string(kDepth, '[');
  const auto failed = read_profiles(unclosed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), StartsWith("EOF while parsing"));
}

TEST(RecordsRead, ArrayFormOfEveryRecord) {
  // In the array form, Profiles is [institutions, last] and Profile is [id, server, name, accent,
  // logo, managed], in that order.
  const std::string doc = R"([[[")" + std::string(kId) +
                          R"(","https://school.example/","N","#000000",null,true]],")" + kOtherId + R"("])";
  const auto profiles = read_profiles(doc);
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  ASSERT_EQ(profiles->institutions.size(), 1u);
  EXPECT_TRUE(profiles->institutions[0].managed);
  EXPECT_EQ(profiles->last->to_string(), kOtherId);

  // A managed entry in array form is [id, name, server].
  const auto managed =
      read_managed(R"([[[")" + std::string(kId) + R"(","Campus","https://campus.example"]]])");
  ASSERT_TRUE(managed.has_value()) << managed.error();
  ASSERT_EQ(managed->institutions.size(), 1u);
  EXPECT_EQ(managed->institutions[0].name, "Campus");
  EXPECT_EQ(managed->institutions[0].server, "https://campus.example");
}

TEST(RecordsRead, ManagedFileKeepsItsTextsAsWritten) {
  // The managed file's texts are not trimmed and the server is not checked as a URL. Only the id
  // is parsed, here in braced form.
  const auto managed = read_managed(
      R"({"institutions":[{"server":"  HTTPS://Campus.Example  ","name":" Campus ","id":"{)" +
      std::string(kId) + R"(}"}, {"id":")" + kOtherId + R"(","name":"B","server":"not even a url"}]})");
  ASSERT_TRUE(managed.has_value()) << managed.error();
  ASSERT_EQ(managed->institutions.size(), 2u);
  EXPECT_EQ(managed->institutions[0].id.to_string(), kId);
  EXPECT_EQ(managed->institutions[0].name, " Campus ");
  EXPECT_EQ(managed->institutions[0].server, "  HTTPS://Campus.Example  ");
  EXPECT_EQ(managed->institutions[1].server, "not even a url");
}

// --- Reading: refused documents -----------------------------------------------------------------

struct Refusal {
  const char* what;
  std::string document;
  std::string message;  // the whole failure text
};

// Wraps one entry body in a managed file's list, so the refusal cases only spell out the entry.
std::string managed_entry(const std::string& body) { return R"({"institutions":[)" + body + "]}"; }

class ProfilesRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProfilesRefusal, NamesTheFirstProblemAndWhereItWasMet) {
  const auto result = read_profiles(GetParam().document);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().message);
}

// A complete profile except for managed. It is used both as a refusal case and as the bad middle
// entry below.
const std::string kManagedMissing = R"({"id":")" + std::string(kId) +
                                    R"(","server":"https://school.example/","name":"N","accent":"#000000"})";

INSTANTIATE_TEST_SUITE_P(
    Records, ProfilesRefusal,
    ::testing::Values(
        Refusal{"empty", "", "EOF while parsing a value at line 1 column 0"},
        Refusal{"blank", " \n\t", "EOF while parsing a value at line 2 column 1"},
        Refusal{"byte order mark", "\xEF\xBB\xBF{\"institutions\":[]}",
                "expected value, found a byte order mark at line 1 column 1"},
        Refusal{"trailing text", R"({"institutions":[]} x)", "trailing characters at line 1 column 21"},
        Refusal{"second value", "{\"institutions\":[]}\n{}", "trailing characters at line 2 column 1"},
        Refusal{"trailing number", R"({"institutions":[]}  7)", "trailing characters at line 1 column 22"},
        // A file cut short by a crash is often padded with NUL bytes; they are no whitespace.
        Refusal{"trailing NUL byte", std::string("{\"institutions\":[]}\0", 20),
                "trailing characters at line 1 column 20"},
        Refusal{"NUL byte before more text", std::string("{\"institutions\":[]}\n \0 x", 25),
                "trailing characters at line 2 column 2"},
        Refusal{"unclosed object", R"({"institutions":[])",
                "EOF while parsing an object at line 1 column 18"},
        Refusal{"unclosed list", R"({"institutions":[)", "EOF while parsing a list at line 1 column 17"},
        Refusal{"unclosed string", R"({"institutions":[],"la)",
                "EOF while parsing a string at line 1 column 22"},
        Refusal{"missing list", "{\n}", "missing field `institutions` at line 2 column 1"},
        Refusal{"keys keep their case", R"({"Institutions":[]})",
                "missing field `institutions` at line 1 column 19"},
        Refusal{"missing managed", profiles_json(kManagedMissing),
                "missing field `managed` at line 1 column 127"},
        Refusal{"missing fields in declaration order", R"({"institutions":[{"managed":true,"accent":"x"}]})",
                "missing field `id` at line 1 column 46"},
        Refusal{"duplicate field", "{\"institutions\":[],\n  \"institutions\":[]}",
                "duplicate field `institutions` at line 2 column 16"},
        Refusal{"duplicate unknown key", R"({"x":1,"institutions":[],"x":2})",
                "duplicate field `x` at line 1 column 28"},
        Refusal{"duplicate inside a profile",
                profiles_json(R"({"id":")" + std::string(kId) + R"(","id":")" + kId + R"("})"),
                "duplicate field `id` at line 1 column 66"},
        Refusal{
            "name of another type",
            profiles_json(R"({"id":")" + std::string(kId) + R"(","server":"https://a.example/","name":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 100"},
        Refusal{"managed as text",
                profiles_json(R"({"id":")" + std::string(kId) +
                              R"(","server":"https://a.example/","name":"","accent":"","managed":"true"})"),
                "invalid type: string \"true\", expected a boolean at line 1 column 130"},
        Refusal{"logo as number", profiles_json(R"({"logo":-1.5e3})"),
                "invalid type: floating point `-1.5e3`, expected a string or null at line 1 column 31"},
        Refusal{"last beyond a double", R"({"institutions":[],"last":1e400})",
                "invalid type: floating point `1e400`, expected a UUID string or null at line 1 column 31"},
        Refusal{"negative logo beyond a double", profiles_json(R"({"logo":-2E+308})"),
                "invalid type: floating point `-2E+308`, expected a string or null at line 1 column 32"},
        Refusal{"id as null", profiles_json(R"({"id":null})"),
                "invalid type: null, expected a UUID string at line 1 column 27"},
        Refusal{"id not a uuid", profiles_json(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950"})"),
                "invalid value: string \"0f8fad5b-d9cb-469f-a165-70867728950\", expected a UUID at line 1 "
                "column 60"},
        Refusal{"last not a uuid", R"({"institutions":[],"last":"abc"})",
                "invalid value: string \"abc\", expected a UUID at line 1 column 31"},
        Refusal{"last as number", R"({"institutions":[],"last":12})",
                "invalid type: integer `12`, expected a UUID string or null at line 1 column 28"},
        Refusal{"list as object", R"({"institutions":{}})",
                "invalid type: map, expected a sequence at line 1 column 17"},
        Refusal{"list as null", R"({"institutions":null})",
                "invalid type: null, expected a sequence at line 1 column 20"},
        Refusal{"entry as number", R"({"institutions":[5]})",
                "invalid type: integer `5`, expected struct Profile at line 1 column 18"},
        Refusal{"top level not a record", R"("institutions")",
                "invalid type: string \"institutions\", expected struct Profiles at line 1 column 14"},
        Refusal{"array form too short", R"([[]])",
                "invalid length 1, expected struct Profiles with 2 elements at line 1 column 4"},
        Refusal{"array form needs the optional field", R"([[],null,"x"])",
                "invalid length: more than 2 elements, expected struct Profiles with 2 elements at line 1 "
                "column 12"},
        Refusal{
            "profile array of five",
            R"({"institutions":[[")" + std::string(kId) + R"(","https://a.example/","N","#000000",null]]})",
            "invalid length 5, expected struct Profile with 6 elements at line 1 column 97"},
        Refusal{"syntax error", "{\"institutions\":[,]}",
                "syntax error while parsing value - unexpected ','; "
                "expected '[', '{', or a literal at line 1 column 18"},
        Refusal{
            "invalid utf-8 in a string", "{\"institutions\":[],\"last\":\"\xff\"}",
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 28"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      // Builds a test name that gtest accepts by replacing every non-alphanumeric character with
      // an underscore, so "byte order mark" becomes "byte_order_mark". The cast to unsigned char
      // keeps isalnum defined for bytes above 0x7f.
      std::string name;
      for (const char* c = info.param.what; *c != '\0'; ++c)
        name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
      return name;
    });

TEST(RecordsRead, ServerThatIsNoAbsoluteUrlFailsTheRead) {
  // A relative path, a host without a scheme, an empty string, and a host containing a space. None
  // of these parses as an absolute URL.
  for (const char* server : {"/relative/path", "school.example", "", "https://exa mple.com/"}) {
    SCOPED_TRACE(server);
    const auto result = read_profiles(profiles_json(profile_json(kId, server)));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), StartsWith(std::string("invalid value: string \"") + server +
                                           "\", expected an absolute URL"));
    EXPECT_THAT(result.error(), HasSubstr(" at line 1 column "));
  }
}

TEST(RecordsRead, HugeBadValueGivesAShortMessage) {
  // The store keeps this text and the launcher page shows it, so the value is only quoted in part,
  // and never cut inside a UTF-8 sequence.
  const std::string huge = std::string(63, 'a') + "\xc3\xa9" + std::string(1 << 20, 'b');
  const auto result = read_profiles(R"({"institutions":[],"last":")" + huge + "\"}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid value: string \"" + std::string(63, 'a') +
                                "...\", expected a UUID at line 1 column " +
                                std::to_string(27 + huge.size() + 1));
}

TEST(RecordsRead, FirstProblemMetWinsOverLaterOnes) {
  // A type error before a syntax error: the type error is reported.
  const auto result = read_profiles(R"({"institutions":7, "last": oops)");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid type: integer `7`, expected a sequence at line 1 column 17");
}

TEST(RecordsRead, OneBadEntryFailsTheWholeFile) {
  // The bad entry sits between two valid ones. Reading stops at it, and no partial list is
  // returned.
  const auto result =
      read_profiles(profiles_json(profile_json() + "," + kManagedMissing + "," + profile_json(kOtherId)));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith("missing field `managed`"));
}

// The same table-driven check as ProfilesRefusal, run against read_managed.
class ManagedRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ManagedRefusal, NamesTheFirstProblemAndWhereItWasMet) {
  const auto result = read_managed(GetParam().document);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ManagedRefusal,
    ::testing::Values(
        Refusal{"byte order mark", "\xEF\xBB\xBF{\"institutions\":[]}",
                "expected value, found a byte order mark at line 1 column 1"},
        Refusal{"missing list", R"({"institution":[]})", "missing field `institutions` at line 1 column 18"},
        Refusal{"missing server", managed_entry(R"({"id":")" + std::string(kId) + R"(","name":"A"})"),
                "missing field `server` at line 1 column 73"},
        Refusal{"server as list", managed_entry(R"({"server":[]})"),
                "invalid type: sequence, expected a string at line 1 column 28"},
        Refusal{"entry of two", managed_entry(R"([")" + std::string(kId) + R"(","A"])"),
                "invalid length 2, expected struct ManagedInstitution with 3 elements at line 1 column 61"},
        Refusal{"entry of four",
                managed_entry(R"([")" + std::string(kId) + R"(","A","https://a.example",1])"),
                "invalid length: more than 3 elements, expected struct ManagedInstitution with 3 elements at "
                "line 1 column 82"},
        Refusal{"empty array form", "[]",
                "invalid length 0, expected struct Managed with 1 element at line 1 column 2"},
        Refusal{"array form of two", "[[],[]]",
                "invalid length: more than 1 elements, expected struct Managed with 1 element at line 1 "
                "column 5"},
        Refusal{"top level list of entries", R"([{"id":")" + std::string(kId) + R"("}])",
                "invalid type: map, expected a sequence at line 1 column 2"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      // The same naming rule as for ProfilesRefusal, so each case name is its description with
      // underscores.
      std::string name;
      for (const char* c = info.param.what; *c != '\0'; ++c)
        name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
      return name;
    });

TEST(RecordsRead, ArbitraryBytesNeverCrashTheReaders) {
  // Every prefix of a valid document, and the document with each byte replaced, must give a value
  // or a message; the sanitizers or a crash would show anything else.
  const std::string doc = profiles_json(
      profile_json() + ",[\"" + kOtherId + "\",\"https://b.example/\",\"B\",\"#fff\",\"l\",true]",
      std::string("\"") + kId + "\"");
  // Every proper prefix, from cut 0 (the empty text) up to one byte short, is incomplete, so each
  // must fail with a located message.
  for (std::size_t cut = 0; cut < doc.size(); ++cut) {
    const auto result = read_profiles(doc.substr(0, cut));
    ASSERT_FALSE(result.has_value()) << cut;
    EXPECT_THAT(result.error(), HasSubstr(" at line "));
  }
  // A replaced byte can still leave a valid document, for example inside a string, so only
  // failures are checked.
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', '\xff', '\x80', 'x', '\n'};
  for (std::size_t at = 0; at < doc.size(); ++at) {
    for (char c : replacements) {
      std::string changed = doc;
      changed[at] = c;
      const auto result = read_profiles(changed);
      if (!result) {
        // Prints the changed document with the failure, so the exact input that gave an unlocated
        // message can be seen.
        EXPECT_THAT(result.error(), HasSubstr(" at line ")) << changed;
      }
    }
  }
}

}  // namespace
