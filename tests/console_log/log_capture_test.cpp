/*
 * Exercises LogCapture, which collects log records for as long as it lives. It lifts the global
 * level limit so that even Trace arrives, and its end puts the former state back, be that a limit
 * or an outer capture. The later tests add threads, first to count records and then to begin and
 * end captures during logging.
 */
#include "console_log/testing/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>
#include <vector>

namespace console_log::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

TEST(LogCaptureTest, RecordsEveryLevelWhileAliveAndRestoresTheLimit) {
  // Warn would hold back the trace record below, so the test shows both that the limit is raised
  // and that it is restored.
  log_max_level.store(LevelLimit::Warn);
  {
    LogCapture capture;
    log_trace("t::a", "value {}", 7);
    log_error("", "plain");
    EXPECT_THAT(capture.records(), ElementsAre(CapturedRecord{LogLevel::Trace, "t::a", "value 7"},
                                               CapturedRecord{LogLevel::Error, "", "plain"}));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  EXPECT_EQ(log_max_level.load(), LevelLimit::Warn);
  // The limit is global and would otherwise carry over into later tests.
  log_max_level.store(LevelLimit::Off);
}

TEST(LogCaptureTest, InnerCaptureTakesOverAndHandsBack) {
  LogCapture outer;
  {
    LogCapture inner;
    log_info("t", "inner");
    EXPECT_THAT(inner.records(), SizeIs(1));
  }
  log_info("t", "outer");
  // The inner record is absent: a capture takes records over and does not share them.
  EXPECT_THAT(outer.records(), ElementsAre(CapturedRecord{LogLevel::Info, "t", "outer"}));
}

TEST(LogCaptureTest, KeepsRecordsFromManyThreads) {
  LogCapture capture;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) log_debug("worker", "{} {}", t, i);
    });
  }
  // Destroying the threads joins them, so all 4 * 250 records are in before they are counted.
  threads.clear();
  EXPECT_THAT(capture.records(), SizeIs(1000));
}

// A capture may begin while other threads are logging, as in tests of a running server. Under
// the sanitizers a capture that was reachable before its members existed shows up here.
TEST(LogCaptureTest, StartsAndEndsWhileAnotherThreadLogs) {
  // The destructor of jthread requests a stop and then joins, which ends this loop when the test
  // returns.
  std::jthread logger([](const std::stop_token& stop) {
    while (!stop.stop_requested()) log_info("worker", "tick");
  });
  for (int round = 0; round < 200; ++round) {
    LogCapture capture;
    std::this_thread::yield();
    // A round may catch no record at all, so only the content is checked, not the number.
    for (const CapturedRecord& record : capture.records()) {
      EXPECT_EQ(record, (CapturedRecord{LogLevel::Info, "worker", "tick"}));
    }
  }
}

}  // namespace
}  // namespace console_log::testing
