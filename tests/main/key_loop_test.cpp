#include "main/key_loop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "console_log/log_dispatch.hpp"
#include "console_log/testing/log_capture.hpp"
#include "device_service/device/device_model.hpp"
#include "main/key_chord.hpp"
#include "support/allocation_counter.hpp"
#include "support/chord.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using device_service::Bytes;
using device_service::EndpointDescription;
using device_service::InputSignal;
using device_service::KeyboardReport;
using device_service::LockedKeyboard;
using device_service::test_support::chord;
using device_service::test_support::chord_bytes;

const KeyboardReport release{};

std::vector<KeyboardReport> queued(LockedKeyboard& keyboard) {
  const auto& pending = keyboard.lock().value()->pending_reports();
  return {pending.begin(), pending.end()};
}

Bytes poll_answer(LockedKeyboard& keyboard) {
  const EndpointDescription interrupt_in{
      .address = 0x81, .attributes = 3, .max_packet_size = 8, .interval = 10};
  return keyboard.lock().value()->handle_transfer({}, interrupt_in, 8, {}, {}).data.value();
}

// Three cycles with no poll in between leave one chord waiting on each keyboard, each keyboard is
// rung every cycle, and each cycle is one line however many keyboards it typed on.
TEST(KeyEventTest, QueuesOnlyTheLatestCycleOnEachKeyboardAndLogsAndRingsEveryCycle) {
  console_log::testing::LogCapture capture;
  std::vector<ChordKeyboard> keyboards;
  for (int k = 0; k < 3; ++k)
    keyboards.push_back({std::make_shared<LockedKeyboard>(), std::make_shared<InputSignal>()});

  for (int cycle = 0; cycle < 3; ++cycle) ASSERT_TRUE(simulate_key_event(keyboards, chord).has_value());

  const Bytes zeros(8, 0);
  for (const ChordKeyboard& keyboard : keyboards) {
    EXPECT_EQ(queued(*keyboard.keyboard), (std::vector<KeyboardReport>{chord, release}));
    EXPECT_EQ(keyboard.input->generation(), 3u);
    std::vector<Bytes> answers;
    for (int poll = 0; poll < 5; ++poll) answers.push_back(poll_answer(*keyboard.keyboard));
    EXPECT_EQ(answers, (std::vector<Bytes>{chord_bytes, zeros, zeros, zeros, {}}));
  }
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
  asio::co_spawn(context, run_key_loop({{keyboard, input}}, chord, pause), asio::detached);

  context.run_for(pause / 4);
  EXPECT_EQ(queued(*keyboard), (std::vector<KeyboardReport>{chord, release}));
  EXPECT_EQ(input->generation(), 1u);
  while (input->generation() < 2 && std::chrono::steady_clock::now() - started < 20 * pause) {
    context.run_one_for(pause);
  }
  EXPECT_EQ(input->generation(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, pause);
  EXPECT_EQ(queued(*keyboard).size(), 2u);
}

// Makes the first allocation after the key loop's first cycle fail: the wait's, since the loop
// asks for no memory between logging its cycle and starting its wait.
class FirstWaitFails final : console_log::detail::RecordSink {
 public:
  FirstWaitFails()
      : previous_limit_(console_log::log_max_level.exchange(console_log::LevelLimit::Info)),
        previous_capture_(console_log::detail::swap_capture(this)) {}
  ~FirstWaitFails() {
    console_log::detail::swap_capture(previous_capture_);
    console_log::log_max_level.store(previous_limit_);
  }
  FirstWaitFails(const FirstWaitFails&) = delete;
  FirstWaitFails& operator=(const FirstWaitFails&) = delete;

 private:
  void accept(const console_log::LogRecord& record) noexcept override {
    if (armed_ || record.message != "Simulate a key event") return;
    armed_ = true;
    testing::fail_allocation_after(0);
  }

  console_log::LevelLimit previous_limit_;
  console_log::detail::RecordSink* previous_capture_;
  bool armed_ = false;
};

// A wait that cannot start for want of memory is slept out: the next cycle still waits the pause,
// instead of typing at once (and, while memory stays short, typing without a pause at all).
TEST(KeyLoopTest, AWaitThatCannotStartStillPausesBeforeTheNextCycle) {
  constexpr auto pause = 200ms;
  auto keyboard = std::make_shared<LockedKeyboard>();
  auto input = std::make_shared<InputSignal>();
  asio::io_context context;
  const FirstWaitFails first_wait_fails;
  asio::co_spawn(context, run_key_loop({{keyboard, input}}, chord, pause), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  while (input->generation() < 2 && std::chrono::steady_clock::now() - started < 20 * pause) {
    context.run_one_for(pause);
  }
  const auto second_cycle = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(testing::stop_failing_allocations()) << "the first wait asked for no memory";
  EXPECT_EQ(input->generation(), 2u);
  EXPECT_GE(second_cycle, pause);
}

// The context also runs the watchdog: while the key loop waits out a pause whose timer could not
// be started, a timer of the same context still fires on time.
TEST(KeyLoopTest, APauseWhoseWaitCannotStartLeavesTheContextToOthers) {
  constexpr auto pause = 2s;
  constexpr auto tick = 20ms;
  auto keyboard = std::make_shared<LockedKeyboard>();
  auto input = std::make_shared<InputSignal>();
  asio::io_context context;
  asio::steady_timer ticker(context);
  int ticks = 0;
  std::function<void()> next_tick = [&] {
    ticker.expires_after(tick);
    ticker.async_wait([&](const std::error_code& error) {
      if (error) return;
      ++ticks;
      next_tick();
    });
  };
  next_tick();
  const FirstWaitFails first_wait_fails;
  asio::co_spawn(context, run_key_loop({{keyboard, input}}, chord, pause), asio::detached);
  context.run_for(500ms);
  EXPECT_TRUE(testing::stop_failing_allocations()) << "the first wait asked for no memory";
  EXPECT_GE(ticks, 10) << "the context was held up while the pause was waited out";
  EXPECT_EQ(input->generation(), 1u) << "the pause was cut short";
}

}  // namespace
}  // namespace tapwick
