#include "main/key_loop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "console_log/testing/log_capture.hpp"
#include "device_service/device/device_model.hpp"
#include "main/key_chord.hpp"

namespace tapwick {
namespace {

using device_service::Bytes;
using device_service::EndpointDescription;
using device_service::InputSignal;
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

Bytes poll_answer(device_service::SharedInterfaceHandler& keyboard) {
  const EndpointDescription interrupt_in{.address = 0x81, .attributes = 3, .max_packet_size = 8, .interval = 10};
  return keyboard->lock().value()->handle_transfer({}, interrupt_in, 8, {}, {}).value();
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

// Three cycles with no poll in between leave one chord waiting, and each cycle is logged and rung.
TEST(KeyEventTest, QueuesOnlyTheLatestCycleAndLogsAndRingsEveryCycle) {
  console_log::testing::LogCapture capture;
  auto keyboard = LockedHandler<InterfaceHandler>::make<KeyboardInterfaceHandler>();
  InputSignal input;
  const ChordReports reports{press, release};

  for (int cycle = 0; cycle < 3; ++cycle)
    ASSERT_TRUE(simulate_key_event(keyboard, input, reports).has_value());

  EXPECT_EQ(queued(keyboard), (std::vector<KeyboardReport>{press, release}));
  EXPECT_EQ(input.generation(), 3u);
  std::vector<Bytes> answers;
  for (int poll = 0; poll < 5; ++poll) answers.push_back(poll_answer(keyboard));
  const Bytes zeros(8, 0);
  EXPECT_EQ(answers, (std::vector<Bytes>{{0x04, 0, 0x35, 0, 0, 0, 0, 0}, zeros, zeros, zeros, {}}));
  std::size_t cycles_logged = 0;
  for (const auto& record : capture.records()) {
    if (record.target != "tapwick") continue;
    EXPECT_EQ(record.level, console_log::LogLevel::Info);
    EXPECT_EQ(record.message, "Simulate a key event");
    ++cycles_logged;
  }
  EXPECT_EQ(cycles_logged, 3u);
}

TEST(KeyEventTest, BrokenLockIsReportedAndNothingIsQueued) {
  console_log::testing::LogCapture capture;
  auto keyboard = LockedHandler<InterfaceHandler>::make<KeyboardInterfaceHandler>();
  try {
    auto guard = keyboard->lock();
    throw std::runtime_error("a holder failed half-way");
  } catch (const std::runtime_error&) {
  }
  InputSignal input;
  const auto cycle = simulate_key_event(keyboard, input, ChordReports{press, release});
  ASSERT_FALSE(cycle.has_value());
  EXPECT_NE(cycle.error().find("broken"), std::string::npos);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(input.generation(), 0u);
}

TEST(KeyLoopTest, FirstCycleRunsAtOnceAndTheNextAfterThePause) {
  auto keyboard = LockedHandler<InterfaceHandler>::make<KeyboardInterfaceHandler>();
  asio::io_context context;
  auto input = std::make_shared<InputSignal>();
  asio::co_spawn(context, run_key_loop(keyboard, input, ChordReports{press, release}), asio::detached);

  context.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(queued(keyboard).size(), 2u);
  EXPECT_EQ(input->generation(), 1u);
  context.run_for(key_event_pause);
  EXPECT_EQ(queued(keyboard).size(), 2u);
  EXPECT_EQ(input->generation(), 2u);
}

}  // namespace
}  // namespace tapwick
