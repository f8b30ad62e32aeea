/*
 * Checks when log lines gain a priority such as <4> for the system journal: JOURNAL_STREAM must
 * name the very device and inode of standard error. Each case runs through read_logging_setup and
 * then a ConsoleLogger built from the result, so the decision and its effect on the text are
 * tested together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console_log/console_logger.hpp"
#include "console_log/logging_setup.hpp"
#include "fake_environment.hpp"

namespace console_log {
namespace {

using namespace std::chrono;

class LastLine final : public ConsoleOutput {
 public:
  bool is_terminal() const noexcept override { return false; }
  // Each call replaces the text, so a message of two lines passes only if it arrives in a single
  // write.
  void write_line(std::string_view line, bool) noexcept override { text.assign(line); }
  std::string text;
};

struct JournalCase {
  const char* name;
  std::optional<std::string> journal_stream;  // JOURNAL_STREAM's value
  // Unset stands for a standard error whose device and inode are not known, which must never
  // match.
  std::optional<StreamIdentity> stderr_identity;
  LogLevel level;
  std::string expected;
  std::string message = "a";
};

// Standard error is the file with device 2049 and inode 123456.
const StreamIdentity journal_file{2049, 123456};
const std::string line = "[2024-05-01T09:30:05Z WARN  tapwick] a";

TEST(JournalStreamTest, LinesBeginWithTheirPriorityOnlyWhenStandardErrorIsTheNamedStream) {
  // Debug and Trace share priority 7. A malformed value yields plain lines, not a partial match:
  // "2049:" is paired with inode 0, so a parser reading the missing number as zero would match and
  // fail here. In the last row the priority is repeated on the continuation line, ahead of its
  // indent.
  const std::vector<JournalCase> cases = {
      {"error", "2049:123456", journal_file, LogLevel::Error, "<3>[2024-05-01T09:30:05Z ERROR tapwick] a\n"},
      {"warning", "2049:123456", journal_file, LogLevel::Warn, "<4>" + line + "\n"},
      {"info", "2049:123456", journal_file, LogLevel::Info, "<6>[2024-05-01T09:30:05Z INFO  tapwick] a\n"},
      {"debug", "2049:123456", journal_file, LogLevel::Debug, "<7>[2024-05-01T09:30:05Z DEBUG tapwick] a\n"},
      {"trace", "2049:123456", journal_file, LogLevel::Trace, "<7>[2024-05-01T09:30:05Z TRACE tapwick] a\n"},
      {"no variable", std::nullopt, journal_file, LogLevel::Warn, line + "\n"},
      {"another inode: a child's redirection", "2049:123457", journal_file, LogLevel::Warn, line + "\n"},
      {"another device", "2048:123456", journal_file, LogLevel::Warn, line + "\n"},
      {"standard error without an identity", "2049:123456", std::nullopt, LogLevel::Warn, line + "\n"},
      {"no colon", "2049123456", journal_file, LogLevel::Warn, line + "\n"},
      {"trailing text", "2049:123456x", journal_file, LogLevel::Warn, line + "\n"},
      {"empty inode", "2049:", StreamIdentity{2049, 0}, LogLevel::Warn, line + "\n"},
      {"empty", "", journal_file, LogLevel::Warn, line + "\n"},
      {"each line of a message", "2049:123456", journal_file, LogLevel::Warn, "<4>" + line + "\n<4>    b\n",
       "a\nb"},
  };
  for (const auto& c : cases) {
    // Lets every level through; by default only errors are shown, and most rows would end with an
    // empty text.
    std::map<std::string, std::string> variables{{"TAPWICK_LOG", "trace"}};
    // The variable stays absent for nullopt, which is a different case from the row with an empty
    // value.
    if (c.journal_stream) variables.emplace("JOURNAL_STREAM", *c.journal_stream);
    LoggingSetup setup = read_logging_setup(fake_environment(variables), false, c.stderr_identity);
    LastLine output;
    // Only the filter member is moved from, so colour and journal_priorities can be read in the
    // same call whatever the order of evaluation.
    ConsoleLogger logger(
        std::move(setup.filter), setup.colour, output,
        [] { return sys_days{2024y / May / 1} + 9h + 30min + 5s; }, setup.journal_priorities);
    logger.accept(LogRecord{c.level, "tapwick", c.message});
    EXPECT_EQ(output.text, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace console_log
