/*
 * Follows a record through ConsoleLogger: the filter, the formatting with a fixed clock, the
 * optional removal of control characters, and one write_line call on the output. Most tests read
 * the text back from a recording output. The last one uses a real pipe and many threads, to prove
 * that lines stay whole beyond the logger itself.
 */
#include "console_log/console_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace console_log {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

class RecordingOutput final : public ConsoleOutput {
 public:
  // With no terminal reported, a coloured line in these tests can only stem from the ColourMode
  // given to the logger.
  bool is_terminal() const noexcept override { return false; }
  void write_line(std::string_view line, bool coloured) noexcept override {
    // Text and flag are stored under one lock, so equal indexes in the two vectors belong to the
    // same call.
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    coloured_.push_back(coloured);
  }
  // Returns a copy, since a reference would be read after the lock is released.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<bool> coloured() const {
    std::lock_guard lock(mutex_);
    return coloured_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<bool> coloured_;
};

// A fixed clock makes the whole line, timestamp included, comparable as text.
const system_clock::time_point morning = sys_days{2024y / May / 1} + 9h + 30min + 5s;

LogRecord record(LogLevel level, std::string_view target, std::string_view message) {
  return {level, target, message};
}

TEST(ConsoleLoggerTest, WritesOnlyRecordsTheFilterAdmits) {
  RecordingOutput output;
  // The output is declared before the logger, so it is destroyed after it.
  ConsoleLogger logger(LogFilter({{std::nullopt, LevelLimit::Info}}, nullptr), ColourMode::Never, output,
                       [] { return morning; });
  logger.accept(record(LogLevel::Debug, "tapwick", "hidden"));
  logger.accept(record(LogLevel::Info, "tapwick", "Simulate a key event"));
  EXPECT_THAT(output.lines(), ElementsAre("[2024-05-01T09:30:05Z INFO  tapwick] Simulate a key event\n"));
  EXPECT_THAT(output.coloured(), ElementsAre(false));
}

TEST(ConsoleLoggerTest, ColourOffStripsControlsFromTargetAndMessageButKeepsTheTerminator) {
  RecordingOutput output;
  ConsoleLogger logger(LogFilter({}, nullptr), ColourMode::Never, output, [] { return morning; });
  // The escape sequences and the bell vanish, while the tab and the newline stay; the newline then
  // starts a continuation line indented by four spaces.
  logger.accept(record(LogLevel::Error, "t\x1b[31mx", "a\x1b[1mb\x07\tc\nd"));
  // An unfinished title sequence swallows the rest of the message. The newline that ends the line
  // must not be swallowed with it, or the next record would run on.
  logger.accept(record(LogLevel::Error, "t", "cut off\x1b]0;title"));
  EXPECT_THAT(output.lines(), ElementsAre("[2024-05-01T09:30:05Z ERROR tx] ab\tc\n    d\n",
                                          "[2024-05-01T09:30:05Z ERROR t] cut off\n"));
}

TEST(ConsoleLoggerTest, ColourOnWritesControlsUnchanged) {
  RecordingOutput output;
  ConsoleLogger logger(LogFilter({}, nullptr), ColourMode::Always, output, [] { return morning; });
  logger.accept(record(LogLevel::Error, "t", "a\x1b[1mb\x07"));
  EXPECT_THAT(
      output.lines(),
      ElementsAre("\x1b[90m[\x1b[0m2024-05-01T09:30:05Z \x1b[1m\x1b[31mERROR\x1b[0m t\x1b[90m]\x1b[0m "
                  "a\x1b[1mb\x07\n"));
  EXPECT_THAT(output.coloured(), ElementsAre(true));
}

// Lines far longer than a pipe's atomic write size, from many threads: each must arrive whole.
TEST(ConsoleLoggerTest, LinesOfManyThreadsNeverInterleave) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const auto output = open_console_output(pipe_ends[1]);
  ConsoleLogger logger(LogFilter({}, nullptr), ColourMode::Never, *output, [] { return morning; });

  std::string received;
  // The reader must already be running while the threads write. A line is 31 + 20000 + 1 = 20032
  // bytes, so 400 of them make about 8 MB, far more than a pipe holds; without a reader the
  // writers would block and their join would never finish.
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) received.append(chunk, n);
  });
  constexpr int thread_count = 8;
  constexpr int lines_per_thread = 50;
  {
    // Leaving this scope joins the threads, so no write is under way when the pipe is closed.
    std::vector<std::jthread> writers;
    for (int t = 0; t < thread_count; ++t) {
      writers.emplace_back([&logger, t] {
        // Each thread repeats its own letter, which makes a fragment of another thread's line
        // recognisable.
        const std::string message(20000, static_cast<char>('a' + t));
        for (int i = 0; i < lines_per_thread; ++i) logger.accept(record(LogLevel::Error, "t", message));
      });
    }
  }
  ::close(pipe_ends[1]);
  // The reader's loop ends when read returns 0, which needs the write end closed first; joining
  // before that would hang.
  reader.join();
  ::close(pipe_ends[0]);

  const std::string header = "[2024-05-01T09:30:05Z ERROR t] ";
  int lines = 0;
  for (std::size_t at = 0; at < received.size(); ++lines) {
    const auto end = received.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(received.data() + at, end - at);
    ASSERT_TRUE(line.starts_with(header)) << "line " << lines;
    const std::string_view message = line.substr(header.size());
    ASSERT_EQ(message.size(), 20000u) << "line " << lines;
    // The length alone would miss two lines that swapped pieces of equal size, so the message must
    // also consist of one letter.
    ASSERT_EQ(message.find_first_not_of(message[0]), std::string_view::npos) << "line " << lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, thread_count * lines_per_thread);
}

}  // namespace
}  // namespace console_log
