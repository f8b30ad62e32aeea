#include "main/key_loop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "console_log/testing/log_capture.hpp"
#include "device_service/device/device_model.hpp"
#include "main/key_chord.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using device_service::Bytes;
using device_service::EndpointDescription;
using device_service::InputSignal;
using device_service::KeyboardReport;
using device_service::LockedKeyboard;

const KeyboardReport press{0x04, {0x35, 0, 0, 0, 0, 0}};
const KeyboardReport release{};

std::vector<KeyboardReport> queued(LockedKeyboard& keyboard) {
  const auto& pending = keyboard.lock().value()->pending_reports();
  return {pending.begin(), pending.end()};
}

Bytes poll_answer(LockedKeyboard& keyboard) {
  const EndpointDescription interrupt_in{
      .address = 0x81, .attributes = 3, .max_packet_size = 8, .interval = 10};
  return keyboard.lock().value()->handle_transfer({}, interrupt_in, 8, {}, {}).value();
}

// Three cycles with no poll in between leave one chord waiting, and each cycle is logged and rung.
TEST(KeyEventTest, QueuesOnlyTheLatestCycleAndLogsAndRingsEveryCycle) {
  console_log::testing::LogCapture capture;
  LockedKeyboard keyboard;
  InputSignal input;

  for (int cycle = 0; cycle < 3; ++cycle) ASSERT_TRUE(simulate_key_event(keyboard, input, press).has_value());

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

// The pause is short here; what counts is that the first cycle does not wait for it and the
// second does.
TEST(KeyLoopTest, FirstCycleRunsAtOnceAndTheNextAfterThePause) {
  constexpr auto pause = 200ms;
  auto keyboard = std::make_shared<LockedKeyboard>();
  auto input = std::make_shared<InputSignal>();
  asio::io_context context;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(context, run_key_loop(keyboard, input, press, pause), asio::detached);

  context.run_for(pause / 4);
  EXPECT_EQ(queued(*keyboard), (std::vector<KeyboardReport>{press, release}));
  EXPECT_EQ(input->generation(), 1u);
  while (input->generation() < 2 && std::chrono::steady_clock::now() - started < 20 * pause) {
    context.run_one_for(pause);
  }
  EXPECT_EQ(input->generation(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, pause);
  EXPECT_EQ(queued(*keyboard).size(), 2u);
}

}  // namespace
}  // namespace tapwick
