/*
 * Pins the exact bytes of a formatted log line: timestamp, padded level, target and message, with
 * and without colour. The tests go through line_of, which formats into a fresh buffer, so cases
 * cannot affect one another. Beyond the ordinary layout they cover messages of several lines, a
 * missing target and times at the limits of the clock.
 */
#include "console_log/line_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace console_log {
namespace {

using namespace std::chrono;

// The 999 ms must be dropped; rounding would print 09:30:06.
const system_clock::time_point morning = sys_days{2024y / May / 1} + 9h + 30min + 5s + 999ms;

std::string line_of(LogLevel level, std::string_view target, std::string_view message, bool coloured,
                    system_clock::time_point now = morning) {
  fmt::memory_buffer line;
  format_line(line, {level, target, message}, now, coloured);
  return fmt::to_string(line);
}

struct LevelCase {
  LogLevel level;
  std::string plain;
  std::string coloured;
};

TEST(LineFormatTest, EveryLevelPlainAndColoured) {
  // Level names are padded to five characters, so WARN and INFO carry a space, and the colour
  // reset follows that space. Error alone has the bold code in front of its colour.
  const std::vector<LevelCase> cases{
      {LogLevel::Error, "[2024-05-01T09:30:05Z ERROR tapwick] m\n",
       "\x1b[90m[\x1b[0m2024-05-01T09:30:05Z \x1b[1m\x1b[31mERROR\x1b[0m tapwick\x1b[90m]\x1b[0m m\n"},
      {LogLevel::Warn, "[2024-05-01T09:30:05Z WARN  tapwick] m\n",
       "\x1b[90m[\x1b[0m2024-05-01T09:30:05Z \x1b[33mWARN \x1b[0m tapwick\x1b[90m]\x1b[0m m\n"},
      {LogLevel::Info, "[2024-05-01T09:30:05Z INFO  tapwick] m\n",
       "\x1b[90m[\x1b[0m2024-05-01T09:30:05Z \x1b[32mINFO \x1b[0m tapwick\x1b[90m]\x1b[0m m\n"},
      {LogLevel::Debug, "[2024-05-01T09:30:05Z DEBUG tapwick] m\n",
       "\x1b[90m[\x1b[0m2024-05-01T09:30:05Z \x1b[34mDEBUG\x1b[0m tapwick\x1b[90m]\x1b[0m m\n"},
      {LogLevel::Trace, "[2024-05-01T09:30:05Z TRACE tapwick] m\n",
       "\x1b[90m[\x1b[0m2024-05-01T09:30:05Z \x1b[36mTRACE\x1b[0m tapwick\x1b[90m]\x1b[0m m\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.plain);
    EXPECT_EQ(line_of(test.level, "tapwick", "m", false), test.plain);
    EXPECT_EQ(line_of(test.level, "tapwick", "m", true), test.coloured);
  }
}

TEST(LineFormatTest, ContinuationLinesAreIndentedByFour) {
  EXPECT_EQ(line_of(LogLevel::Info, "t", "a\nb", false), "[2024-05-01T09:30:05Z INFO  t] a\n    b\n");
  // A newline at the end still opens a continuation line, which then holds nothing but its indent;
  // two newlines give two such lines.
  EXPECT_EQ(line_of(LogLevel::Info, "t", "a\n", false), "[2024-05-01T09:30:05Z INFO  t] a\n    \n");
  EXPECT_EQ(line_of(LogLevel::Info, "t", "\n\n", true),
            "\x1b[90m[\x1b[0m2024-05-01T09:30:05Z \x1b[32mINFO \x1b[0m t\x1b[90m]\x1b[0m \n    \n    \n");
}

TEST(LineFormatTest, EmptyTargetIsLeftOut) {
  // The space before the bracket is WARN's padding. The separator disappears with the target,
  // otherwise two spaces would stand there.
  EXPECT_EQ(line_of(LogLevel::Warn, "", "m", false), "[2024-05-01T09:30:05Z WARN ] m\n");
  EXPECT_EQ(line_of(LogLevel::Warn, "", "", false), "[2024-05-01T09:30:05Z WARN ] \n");
}

TEST(LineFormatTest, TimestampIsUtcTruncatedToTheSecondOverTheClocksWholeRange) {
  // This time lies half a second before the epoch, so the count is negative. Rounding down gives
  // 23:59:59, whereas cutting towards zero would give midnight of 1970-01-01.
  EXPECT_EQ(
      line_of(LogLevel::Info, "t", "m", false, sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms),
      "[1969-12-31T23:59:59Z INFO  t] m\n");
  // The two limits are those of a clock counting nanoseconds in 64 bits, about 292 years either
  // side of 1970.
  EXPECT_EQ(line_of(LogLevel::Info, "t", "m", false, system_clock::time_point::max()),
            "[2262-04-11T23:47:16Z INFO  t] m\n");
  // Midnight of this day lies before the earliest time the clock can hold, so going back to it in
  // nanoseconds would overflow. The seconds also round down, from 43.145 to 43.
  EXPECT_EQ(line_of(LogLevel::Info, "t", "m", false, system_clock::time_point::min()),
            "[1677-09-21T00:12:43Z INFO  t] m\n");
}

}  // namespace
}  // namespace console_log
