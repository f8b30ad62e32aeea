#include "type_client/type_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace type_client {
namespace {

struct ArgumentsRow {
  std::vector<std::string> arguments;
  std::optional<std::string_view> control_variable;
  Mode mode;
  std::string socket;
  std::optional<std::string> delay;
  std::vector<std::string> words;
  std::optional<std::string> layout = std::nullopt;
  std::optional<std::string> keyboard = std::nullopt;
};

TEST(TypeArgumentsTest, ReadsTheCommandLine) {
  const std::vector<ArgumentsRow> rows{
      {{}, std::nullopt, Mode::standard_input, "/run/tapwick/control", std::nullopt, {}},
      {{"Hello,", "World!"}, "/tmp/tw.sock", Mode::text, "/tmp/tw.sock", std::nullopt, {"Hello,", "World!"}},
      {{"--socket", "/a", "--delay=20ms", "x"}, "/b", Mode::text, "/a", "20ms", {"x"}},
      {{"--keys", "ctrl+alt+delete", "enter"}, std::nullopt, Mode::keys, "/run/tapwick/control", std::nullopt,
       {"ctrl+alt+delete", "enter"}},
      {{"--", "--keys"}, std::nullopt, Mode::text, "/run/tapwick/control", std::nullopt, {"--keys"}},
      {{"x", "--help"}, std::nullopt, Mode::help, "/run/tapwick/control", std::nullopt, {"x"}},
      {{"--version", "x"}, std::nullopt, Mode::version, "/run/tapwick/control", std::nullopt, {}},
      {{"--script", "-"}, std::nullopt, Mode::script, "/run/tapwick/control", std::nullopt, {}},
      {{"--status"}, std::nullopt, Mode::status, "/run/tapwick/control", std::nullopt, {}},
      {{"--layout", "de", "--delay", "0", "Gr\xC3\xBC\xC3\x9F"}, std::nullopt, Mode::text, "/run/tapwick/control", "0",
       {"Gr\xC3\xBC\xC3\x9F"}, "de"},
      {{"--keyboard", "0-0-2", "--status"}, std::nullopt, Mode::status, "/run/tapwick/control", std::nullopt, {},
       std::nullopt, "0-0-2"},
      {{"--keyboard=0-0-1", "hi"}, std::nullopt, Mode::text, "/run/tapwick/control", std::nullopt, {"hi"},
       std::nullopt, "0-0-1"},
  };
  for (const auto& row : rows) {
    const auto invocation = parse_arguments(row.arguments, row.control_variable);
    ASSERT_TRUE(invocation) << invocation.error();
    EXPECT_EQ(invocation->mode, row.mode);
    EXPECT_EQ(invocation->socket, row.socket);
    EXPECT_EQ(invocation->delay, row.delay);
    EXPECT_EQ(invocation->words, row.words);
    EXPECT_EQ(invocation->layout, row.layout);
    EXPECT_EQ(invocation->keyboard, row.keyboard);
  }
}

TEST(TypeArgumentsTest, RefusesWhatItCannotRead) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{"--keys"}, "--keys needs at least one chord"},
      {{"--socket"}, "--socket needs a value"},
      {{"--delay="}, "--delay needs a value"},
      {{"--layout"}, "--layout needs a value"},
      {{"--script", "x.txt", "hello"}, "--script takes no text or --keys"},
      {{"--status", "--keys", "enter"}, "--status takes no text, --keys or --script"},
      {{"--host"}, "--host needs a value"},
      {{"--keyboard=", "x"}, "--keyboard needs a value"},
      {{"--fast", "x"}, "unknown option --fast"},
  };
  for (const auto& [arguments, error] : rows) {
    const auto invocation = parse_arguments(arguments, std::nullopt);
    ASSERT_FALSE(invocation);
    EXPECT_EQ(invocation.error(), error);
  }
}

TEST(TypeArgumentsTest, ATextIsOneLineThatTypesItExactly) {
  EXPECT_EQ(type_line("a\\b\tc", false), "type a\\\\b\\tc");
  EXPECT_EQ(type_line("", true), "type \\n");
  EXPECT_EQ(keys_line({"ctrl+alt+delete", "enter"}), "keys ctrl+alt+delete enter");

  // A text is typed whole or not at all: one that does not fit a line is never split, but refused.
  EXPECT_EQ(type_line(std::string(65531, 'a'), false), "type " + std::string(65531, 'a'));
  EXPECT_EQ(type_line(std::string(65530, 'a') + "\\", false).error(),
            "the text is too long for one command: 65537 bytes with the command word, at most 65536");
  EXPECT_EQ(keys_line(std::vector<std::string>(13107, "enter")).error(),
            "the chords are too long for one command: 78646 bytes with the command word, at most 65536");
}

}  // namespace
}  // namespace type_client
