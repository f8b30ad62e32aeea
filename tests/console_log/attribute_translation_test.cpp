/*
 * Checks how log lines with colour escapes become console attribute changes and plain writes. The
 * first two tests run write_translated() against a fake console and compare its recorded calls in
 * order, with readable and with unreadable attributes. The last gives lines straight to
 * styled_runs() and compares the runs, so the parsing of escapes is tested without a console.
 */
#include "console_log/attribute_translation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console_log/line_format.hpp"
#include "fake_console.hpp"

namespace console_log {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

// A fixed time, so that the timestamp in the expected writes, 2024-05-01T09:30:05Z, can be spelled
// out.
const system_clock::time_point morning = sys_days{2024y / May / 1} + 9h + 30min + 5s;

// Takes its input from the real formatter, so a change to the line's layout or colours also shows
// up in the translation test.
std::string coloured_line(LogLevel level) {
  fmt::memory_buffer line;
  format_line(line, {level, "tapwick", "m"}, morning, true);
  return fmt::to_string(line);
}

struct LevelCase {
  LogLevel level;
  std::string text;
  ConsoleAttributes foreground;
};

// Brackets bright black (8); the level in its colour; everything else in the console's own attributes.
TEST(AttributeTranslationTest, EveryLevelLineKeepsTheInitialBackground) {
  const std::vector<LevelCase> levels{
      {LogLevel::Error, "ERROR", 4}, {LogLevel::Warn, "WARN ", 6},  {LogLevel::Info, "INFO ", 2},
      {LogLevel::Debug, "DEBUG", 1}, {LogLevel::Trace, "TRACE", 3},
  };
  // Black on white, white on blue, and one with an underscore bit above the colours, which is set
  // back after each run but not given to it.
  for (const ConsoleAttributes initial :
       {ConsoleAttributes{0x70}, ConsoleAttributes{0x1f}, ConsoleAttributes{0x801f}}) {
    for (const auto& level : levels) {
      SCOPED_TRACE(fmt::format("{} on {:#x}", level.text, initial));
      // Keeps only the background bits. For 0x801f this is 0x10, so an Error level is written in
      // 0x14 and the brackets in 0x18, and the full 0x801f returns after each.
      const auto background = static_cast<ConsoleAttributes>(initial & 0xf0);
      const auto attributes = [](ConsoleAttributes value) { return fmt::format("attributes {:#x}", value); };
      FakeConsole console;
      console.attributes = initial;
      write_translated(coloured_line(level.level), console);
      const std::vector<std::string> expected{
          attributes(background | 8),
          "write [",
          attributes(initial),
          "write 2024-05-01T09:30:05Z ",
          attributes(background | level.foreground),
          "write " + level.text,
          attributes(initial),
          "write  tapwick",
          attributes(background | 8),
          "write ]",
          attributes(initial),
          "write  m\n",
      };
      EXPECT_EQ(console.calls, expected);
    }
  }
}

// The fake console is given no attributes here. The text must still arrive, split where the colour
// changes, with no attribute call at all.
TEST(AttributeTranslationTest, UnreadableAttributesLeaveTheRunsUncoloured) {
  FakeConsole console;
  write_translated("\x1b[31mred\x1b[0m plain\n", console);
  EXPECT_THAT(console.calls, ElementsAre("write red", "write  plain\n"));
}

struct RunCase {
  std::string name;
  std::string line;
  std::vector<StyledRun> runs;
};

// Escape codes count red as 1 and blue as 4, console attributes the reverse, so 31 gives 4 and 34
// gives 1. Bright colours add 8: 91 gives 4 + 8 = 12. A run without a colour has nullopt.
TEST(AttributeTranslationTest, RunsOfEqualColour) {
  // In the case with indexed colours, the 32 and 34 are arguments; reading them as colours would
  // split "ABC". One literal is broken after \x07 because the following c is a hex digit and would
  // join the escape.
  const std::vector<RunCase> cases{
      {"plain text is one run", "abc\n", {{"abc\n", std::nullopt}}},
      {"reset and default foreground end the colour",
       "\x1b[31mA\x1b[39mB\x1b[32mC\x1b[mD\x1b[33mE\x1b[0mF",
       {{"A", 4}, {"B", std::nullopt}, {"C", 2}, {"D", std::nullopt}, {"E", 6}, {"F", std::nullopt}}},
      {"bright colours add intensity; bold adds nothing",
       "\x1b[1m\x1b[91mA\x1b[1;97mB\x1b[90;1mC",
       {{"A", 12}, {"B", 15}, {"C", 8}}},
      {"every colour number",
       "\x1b[30ma\x1b[35mb\x1b[36mc\x1b[37md\x1b[34me",
       {{"a", 0}, {"b", 5}, {"c", 3}, {"d", 7}, {"e", 1}}},
      {"indexed and direct colours are skipped with their arguments",
       "\x1b[31;38;5;32mA\x1b[38;2;1;32;3mB\x1b[48;5;34mC",
       {{"ABC", 4}}},
      {"a colour that comes and goes without text splits nothing",
       "\x1b[32mA\x1b[33m\x1b[32mB\x1b[0m\x1b[0m",
       {{"AB", 2}}},
      {"other escape sequences are dropped",
       "a\x1b[2Jb\x1b]0;title\x07"
       "c\x1b(Bd\x1b[?25le",
       {{"abcde", std::nullopt}}},
      {"an unfinished sequence runs to the end", "a\x1b[31", {{"a", std::nullopt}}},
      {"controls and DEL are dropped, white space and UTF-8 kept",
       "a\x01\x7f\tb\r\f\xc3\xa9\n",
       {{"a\tb\r\f\xc3\xa9\n", std::nullopt}}},
      {"styles alone make no run", "\x1b[32m\x1b[0m", {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(styled_runs(test.line), test.runs);
  }
}

}  // namespace
}  // namespace console_log
