// The shell's argument decoders and reply helpers, as every command relies on them.
#include <gtest/gtest.h>

#include "fake_shell.h"
#include "shell/shell.h"

namespace {

using shell::Json;

constexpr const char* k_uuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Builds an invocation of the command "connect" from the window "launcher", and only the first
// member of the returned pair is used; the command name it carries is the one every expected error
// text below quotes.
shell::CommandInvocation call(Json arguments) {
  return fake::invocation("connect", "launcher", std::move(arguments)).first;
}

TEST(Decoders, UuidArguments) {
  struct Case {
    const char* name;
    Json arguments;
    // The expected result of decode_uuid; when it is empty, required_error holds the exact
    // message.
    std::optional<std::string> required;  // value, or none for an error
    // The outer optional empty means decode_optional_uuid must fail; the outer optional holding an
    // empty inner one means it succeeds with no value, which is how "missing" and "null" differ
    // from the required decoder.
    std::optional<std::optional<std::string>> optional;
    const char* required_error;
  } cases[] = {
      {"lowercase", {{"id", k_uuid}}, k_uuid, std::optional<std::string>(k_uuid), nullptr},
      {"braces and capitals", {{"id", "{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}"}}, k_uuid,
       std::optional<std::string>(k_uuid), nullptr},
      {"missing", Json::object(), std::nullopt, std::optional<std::string>(), "command connect is missing required argument id"},
      {"null", {{"id", nullptr}}, std::nullopt, std::optional<std::string>(), "command connect is missing required argument id"},
      {"number", {{"id", 7}}, std::nullopt, std::nullopt, "invalid argument id for command connect: expected a UUID string"},
      {"empty", {{"id", ""}}, std::nullopt, std::nullopt, "invalid argument id for command connect: expected a UUID string"},
      {"word", {{"id", "launcher"}}, std::nullopt, std::nullopt,
       "invalid argument id for command connect: expected a UUID string"},
  };
  // An ASSERT failure returns from the whole test, so a broken case also hides every case after
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invocation = call(c.arguments);
    auto required = shell::decode_uuid(invocation, "id");
    if (c.required) {
      ASSERT_TRUE(required) << required.error();
      // Input in braces and capitals must print back as k_uuid, so to_string gives the lowercase
      // hyphenated form whatever the spelling.
      EXPECT_EQ(required->to_string(), *c.required);
    } else {
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error(), c.required_error);
    }
    // The same invocation feeds both decoders, so the cases compare the two decoders on identical
    // input.
    auto optional = shell::decode_optional_uuid(invocation, "id");
    if (c.optional) {
      ASSERT_TRUE(optional) << optional.error();
      // Presence is compared first, so the double dereference below only runs when both sides hold
      // a value.
      EXPECT_EQ(optional->has_value(), c.optional->has_value());
      if (optional->has_value()) {
        EXPECT_EQ((*optional)->to_string(), **c.optional);
      }
    } else {
      // Only the failure is checked here, not its text.
      EXPECT_FALSE(optional);
    }
  }
}

TEST(Decoders, StringArguments) {
  auto present = call({{"address", "campus.example"}});
  EXPECT_EQ(shell::decode_string(present, "address").value(), "campus.example");
  // A present string gives the same text to both decoders, wrapped in an optional for the second.
  EXPECT_EQ(shell::decode_optional_string(present, "address").value(), std::optional<std::string>("campus.example"));

  auto absent = call(Json::object());
  EXPECT_EQ(shell::decode_string(absent, "address").error(), "command connect is missing required argument address");
  // An absent argument is an error for the required decoder but an empty success for the optional
  // one.
  EXPECT_EQ(shell::decode_optional_string(absent, "address").value(), std::nullopt);

  auto wrong = call({{"address", Json::array()}});
  EXPECT_EQ(shell::decode_string(wrong, "address").error(),
            "invalid argument address for command connect: expected a string");
  // A value of the wrong type, here an array, fails both decoders.
  EXPECT_FALSE(shell::decode_optional_string(wrong, "address"));
}

TEST(Messages, ShellTexts) {
  // The name is quoted as given, capital letter included.
  EXPECT_EQ(shell::unknown_command_message("List"), "unknown command: List");
  EXPECT_EQ(shell::command_refused_message("list", "desktop-help"),
            "command list is not allowed in window \"desktop-help\"");
}

// A page names the command itself, so a refusal quotes at most the start of a name of any length,
// without splitting a character.
TEST(Messages, LongCommandNamesAreQuotedInPart) {
  // 63 single-byte characters, then one character written as two bytes, then 1 MiB more: a cut at
  // 64 bytes would fall between those two bytes, so the cut steps back to 63 and appends "...".
  const std::string name = std::string(63, 'c') + "\xc3\xa9" + std::string(1 << 20, 'c');
  const std::string cut = std::string(63, 'c') + "...";
  EXPECT_EQ(shell::unknown_command_message(name), "unknown command: " + cut);
  EXPECT_EQ(shell::command_refused_message(name, "launcher"), "command " + cut + " is not allowed in window \"launcher\"");
  // A name of exactly 64 bytes is quoted whole with no "...", so 64 bytes is the most that is
  // kept.
  EXPECT_EQ(shell::unknown_command_message(std::string(64, 'c')), "unknown command: " + std::string(64, 'c'));
}

}  // namespace
