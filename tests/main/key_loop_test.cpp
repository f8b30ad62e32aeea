#include "main/key_loop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "console_log/testing/log_capture.hpp"
#include "main/key_chord.hpp"

namespace tapwick {
namespace {

using device_service::InterfaceHandler;
using device_service::KeyboardInterfaceHandler;
using device_service::KeyboardReport;
using device_service::LockedHandler;

const KeyboardReport press{0x04, {0x35, 0, 0, 0, 0, 0}};
const KeyboardReport release{};

std::vector<KeyboardReport> queued(device_service::SharedInterfaceHandler& keyboard) {
  auto guard = keyboard->lock();
  const auto& pending = guard->as_concrete<KeyboardInterfaceHandler>()->pending_reports();
  return {pending.begin(), pending.end()};
}

TEST(ChordReportsTest, PressTakesModifierAndKeySlotsReleaseIsAllZero) {
  const auto reports = chord_reports(chord_report());
  ASSERT_TRUE(reports.has_value());
  EXPECT_EQ(reports->press, press);
  EXPECT_EQ(reports->release, release);
  // Byte 1 is not carried over: the wire form rebuilds it as zero.
  const std::array<std::uint8_t, 8> odd{0x01, 0xFF, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(chord_reports(odd)->press.wire_form(), (std::array<std::uint8_t, 8>{0x01, 0, 1, 2, 3, 4, 5, 6}));
}

TEST(ChordReportsTest, RefusesAReportOfAnyOtherLength) {
  const std::vector<std::uint8_t> short_report(7, 0);
  const std::vector<std::uint8_t> long_report(9, 0);
  EXPECT_FALSE(chord_reports(short_report).has_value());
  EXPECT_FALSE(chord_reports(long_report).has_value());
}

TEST(KeyEventTest, QueuesPressThenReleaseAndLogsOnce) {
  console_log::testing::LogCapture capture;
  auto keyboard = LockedHandler<InterfaceHandler>::make<KeyboardInterfaceHandler>();
  const ChordReports reports{press, release};

  ASSERT_TRUE(simulate_key_event(keyboard, reports).has_value());
  ASSERT_TRUE(simulate_key_event(keyboard, reports).has_value());

  EXPECT_EQ(queued(keyboard), (std::vector<KeyboardReport>{press, release, press, release}));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, console_log::LogLevel::Info);
    EXPECT_EQ(record.target, "tapwick");
    EXPECT_EQ(record.message, "Simulate a key event");
  }
}

TEST(KeyEventTest, BrokenLockIsReportedAndNothingIsQueued) {
  console_log::testing::LogCapture capture;
  auto keyboard = LockedHandler<InterfaceHandler>::make<KeyboardInterfaceHandler>();
  try {
    auto guard = keyboard->lock();
    throw std::runtime_error("a holder failed half-way");
  } catch (const std::runtime_error&) {
  }
  const auto cycle = simulate_key_event(keyboard, ChordReports{press, release});
  ASSERT_FALSE(cycle.has_value());
  EXPECT_NE(cycle.error().find("broken"), std::string::npos);
  EXPECT_TRUE(capture.records().empty());
}

TEST(KeyLoopTest, FirstCycleRunsAtOnceAndTheNextAfterThePause) {
  auto keyboard = LockedHandler<InterfaceHandler>::make<KeyboardInterfaceHandler>();
  asio::io_context context;
  asio::co_spawn(context, run_key_loop(keyboard, ChordReports{press, release}), asio::detached);

  context.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(queued(keyboard).size(), 2u);
  context.run_for(key_event_pause);
  EXPECT_EQ(queued(keyboard).size(), 4u);
}

}  // namespace
}  // namespace tapwick
