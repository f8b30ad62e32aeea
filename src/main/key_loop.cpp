#include "main/key_loop.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <thread>

#include "console_log/log.hpp"
#include "device_service/log_targets.hpp"

namespace tapwick {

using device_service::KeyboardReport;

namespace {

// How long the main thread sleeps at a time while no timer can be started for a pause.
constexpr std::chrono::milliseconds fallback_slice{10};

}  // namespace

std::expected<void, std::string> simulate_key_event(std::span<const ChordKeyboard> keyboards,
                                                    const KeyboardReport& chord) {
  // Only the latest cycle waits: a host that attaches late gets one chord, not a backlog.
  const std::array<KeyboardReport, 2> cycle{chord, KeyboardReport{}};
  for (const ChordKeyboard& keyboard : keyboards) {
    {
      auto handler = keyboard.keyboard->lock();
      if (!handler) return std::unexpected(std::string("the keyboard handler's lock was found broken"));
      (*handler)->queue_cycle(cycle);
    }
    keyboard.input->ring();
  }
  console_log::log_info(device_service::program_log_target, "Simulate a key event");
  return {};
}

asio::awaitable<std::string> run_key_loop(std::vector<ChordKeyboard> keyboards, KeyboardReport chord,
                                          std::chrono::milliseconds pause, std::function<void()> cycled) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    try {
      if (auto cycle = simulate_key_event(keyboards, chord); !cycle) co_return cycle.error();
      if (cycled) cycled();
    } catch (const std::exception& error) {
      // Out of memory, most likely: the queue is as it was, and the next cycle types again.
      console_log::log_warn(device_service::program_log_target, "Skipped a key event: {}", error.what());
    }
    const auto deadline = std::chrono::steady_clock::now() + pause;
    for (bool waited = false; !waited;) {
      try {
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        waited = true;
      } catch (const std::exception&) {
        // No memory to start the wait with: a short sleep, and then the context runs what waits on
        // it (the watchdog, the status line) before the next try, so that no pause, however long,
        // holds the context up; nor does the loop end the program or type without a pause.
        const auto now = std::chrono::steady_clock::now();
        waited = now >= deadline;
        if (!waited)
          std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(fallback_slice, deadline - now));
      }
      if (waited) continue;
      try {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace tapwick
