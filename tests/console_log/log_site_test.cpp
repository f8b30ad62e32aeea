/*
 * Checks what a log call does around the formatting of its arguments: whether it formats at all,
 * and what is delivered when formatting logs, throws or happens at thread exit. Probe carries the
 * wanted behaviour into fmt's formatter, and LogCapture collects the delivered records so that
 * they can be compared in order. The limit log_max_level is shared by the whole process, so the
 * test that sets it by hand ends by setting it to Off.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "console_log/log.hpp"
#include "console_log/testing/log_capture.hpp"

namespace {

// A value whose formatting is observable, may log, or may fail.
struct Probe {
  enum class Kind { Count, LogInside, Throw } kind;
  int* formatted = nullptr;
};

}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  auto format(const Probe& probe, fmt::format_context& context) const {
    switch (probe.kind) {
      case Probe::Kind::Count:
        ++*probe.formatted;
        break;
      case Probe::Kind::LogInside:
        console_log::log_info("inner", "logged while formatting {}", 2);
        break;
      case Probe::Kind::Throw:
        throw std::runtime_error("cannot format");
    }
    // The counting and logging kinds still print "probe", so the outer text can be compared whole.
    return fmt::formatter<std::string_view>::format("probe", context);
  }
};

namespace console_log {
namespace {

using testing::CapturedRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;

TEST(LogSiteTest, MessageBelowTheLimitIsNeverFormatted) {
  int formatted = 0;
  log_max_level.store(LevelLimit::Info);
  log_debug("t", "{}", Probe{Probe::Kind::Count, &formatted});
  EXPECT_EQ(formatted, 0);
  log_info("t", "{}", Probe{Probe::Kind::Count, &formatted});
  EXPECT_EQ(formatted, 1);
  log_max_level.store(LevelLimit::Off);
}

TEST(LogSiteTest, MessageLoggedWhileFormattingAnotherKeepsBothTexts) {
  LogCapture capture;
  // The inner call finishes while the outer line is still being built, so its record is delivered
  // first.
  log_info("outer", "before {} after", Probe{Probe::Kind::LogInside});
  log_info("outer", "next {}", 3);
  EXPECT_THAT(capture.records(),
              ElementsAre(CapturedRecord{LogLevel::Info, "inner", "logged while formatting 2"},
                          CapturedRecord{LogLevel::Info, "outer", "before probe after"},
                          CapturedRecord{LogLevel::Info, "outer", "next 3"}));
}

TEST(LogSiteTest, MessageWhoseFormattingThrowsIsDropped) {
  LogCapture capture;
  EXPECT_NO_THROW(log_warn("t", "{}", Probe{Probe::Kind::Throw}));
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST(LogSiteTest, ThreadLoggingFromItsOwnTeardownStillDelivers) {
  LogCapture capture;
  struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { log_info("t", "at thread exit {}", 1); }
  };
  std::thread([] {
    // Destroyed at thread exit, while the thread's own storage is being torn down.
    static thread_local LogsWhenDestroyed late;
    // late is constructed before the thread's first log call, so thread-local objects made by that
    // call are destroyed before late logs.
    static_cast<void>(late);
    log_info("t", "{}", std::string(1000, 'x'));
  }).join();
  EXPECT_THAT(capture.records(), ElementsAre(CapturedRecord{LogLevel::Info, "t", std::string(1000, 'x')},
                                             CapturedRecord{LogLevel::Info, "t", "at thread exit 1"}));
}

}  // namespace
}  // namespace console_log
