// Runs with operator new replaced by the test support's counter.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "console_log/console_logger.hpp"
#include "console_log/log.hpp"
#include "console_log/log_dispatch.hpp"
#include "support/allocation_counter.hpp"

namespace console_log {
namespace {

using namespace std::chrono;

class DiscardingOutput final : public ConsoleOutput {
 public:
  bool is_terminal() const noexcept override { return false; }
  void write_line(std::string_view line, bool) noexcept override {
    ++lines;
    last_size = line.size();
  }

  int lines = 0;
  std::size_t last_size = 0;
};

// Sends every record of the test to one console logger, as the installed logger would be sent them.
class LoggerForTest {
 public:
  explicit LoggerForTest(ColourMode colour)
      : logger_(LogFilter({{std::nullopt, LevelLimit::Info}}, nullptr), colour, output,
                [] { return sys_days{2024y / May / 1} + 9h + 30min + 5s; }),
        previous_capture_(detail::swap_capture(&logger_)),
        previous_limit_(log_max_level.exchange(LevelLimit::Info)) {}
  ~LoggerForTest() {
    detail::swap_capture(previous_capture_);
    log_max_level.store(previous_limit_);
  }

  DiscardingOutput output;

 private:
  ConsoleLogger logger_;
  detail::RecordSink* previous_capture_;
  LevelLimit previous_limit_;
};

// Every connection and every keystroke logs a line like this one when Info is on.
TEST(LogLineAllocationTest, NormalLineFromSiteToOutputAllocatesNothing) {
  for (const auto colour : {ColourMode::Never, ColourMode::Always}) {
    LoggerForTest test(colour);
    const long before = tapwick::testing::allocation_count();
    log_info("device_service", "Got connection from Ok({}:{})", "192.0.2.15", 50712);
    EXPECT_EQ(tapwick::testing::allocation_count() - before, 0);
    EXPECT_EQ(test.output.lines, 1);
    EXPECT_GT(test.output.last_size, 60u);
  }
}

// The counter sees the allocations that a line too long for the buffers does make.
TEST(LogLineAllocationTest, LongLineAllocatesAndIsWrittenWhole) {
  LoggerForTest test(ColourMode::Never);
  const std::string long_text(2000, 'x');
  const long before = tapwick::testing::allocation_count();
  log_info("tapwick", "{}", long_text);
  EXPECT_GT(tapwick::testing::allocation_count() - before, 0);
  EXPECT_EQ(test.output.lines, 1);
  EXPECT_GT(test.output.last_size, long_text.size());
}

}  // namespace
}  // namespace console_log
