// Runs with operator new replaced by the test support's counter, which can fail an allocation.

#include "device_service/service/poll_wait.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <new>
#include <optional>

#include "device_service/device/input_signal.hpp"
#include "support/allocation_counter.hpp"

namespace device_service {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected socket pair on its own context.
struct Connected {
  Connected() : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), client(io), server(io) {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
};

// How many allocations a hold makes before it waits: counted from a handler that runs while it waits.
long allocations_to_start_a_hold() {
  Connected connected;
  InputSignal signal;
  long made = -1;
  asio::co_spawn(
      connected.io,
      [&]() -> asio::awaitable<void> {
        PollWait poll_wait(connected.server);
        long before = 0;
        asio::post(connected.io, [&] {
          made = tapwick::testing::allocation_count() - before;
          signal.ring();
        });
        before = tapwick::testing::allocation_count();
        co_await poll_wait.wait(signal, signal.generation(), std::nullopt);
        connected.server.close();
      },
      asio::detached);
  connected.io.run();
  return made;
}

// A hold that cannot start for want of memory unwinds and destroys its wait. A ring posted while
// it unwinds must reach nothing of it (under the asan preset the old fault shows as a use after
// free). The timer wait's three allocations come last, and Asio starts that wait where a failure
// cannot be reported; the socket wait's start, after the hold has begun to listen, is the window.
TEST(PollWaitTest, ARingPostedWhileAFailedHoldUnwindsReachesNothingOfIt) {
  constexpr long timer_wait_allocations = 3;
  const long allocations = allocations_to_start_a_hold();
  ASSERT_GT(allocations, timer_wait_allocations);
  for (long fail_after = 0; fail_after < allocations - timer_wait_allocations; ++fail_after) {
    SCOPED_TRACE(fail_after);
    Connected connected;
    InputSignal signal;
    bool failed = false;
    asio::co_spawn(
        connected.io,
        [&]() -> asio::awaitable<void> {
          auto poll_wait = std::make_unique<PollWait>(connected.server);
          try {
            tapwick::testing::fail_allocation_after(fail_after);
            co_await poll_wait->wait(signal, signal.generation(), std::nullopt);
          } catch (const std::bad_alloc&) {
            failed = true;
            signal.ring();  // the key loop rings while the hold unwinds
          }
          poll_wait.reset();
          connected.server.close();
        },
        asio::detached);
    connected.io.run();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(tapwick::testing::stop_failing_allocations());
    EXPECT_EQ(signal.generation(), 1u);
  }
}

// A ring ends a hold at once, and a ring that came before the hold started keeps it from starting.
TEST(PollWaitTest, ARingEndsTheHoldAndAnEarlierRingSkipsIt) {
  Connected connected;
  asio::io_context& io = connected.io;
  tcp::socket& server = connected.server;
  InputSignal signal;
  std::optional<bool> first;
  std::optional<bool> second;
  bool socket_wait_left = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        PollWait poll_wait(server);
        const InputSignal::Generation seen = signal.generation();
        asio::post(io, [&] { signal.ring(); });
        co_await poll_wait.wait(signal, seen, std::nullopt);
        first = poll_wait.host_spoke();
        socket_wait_left = poll_wait.socket_wait_in_place();
        co_await poll_wait.wait(signal, seen, std::chrono::steady_clock::now() + 10s);
        second = poll_wait.host_spoke();
        server.close();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(*first);  // the host did not speak
  EXPECT_TRUE(socket_wait_left);
  EXPECT_FALSE(*second);
}

// The host speaking ends the wait as such; a deadline ends it as a ring does, with the socket wait
// left in place for the next read.
TEST(PollWaitTest, TheHostSpeakingOrTheDeadlineEndsTheWait) {
  for (const bool host_speaks : {true, false}) {
    SCOPED_TRACE(host_speaks ? "the host speaks" : "the deadline passes");
    Connected connected;
    InputSignal signal;
    std::optional<bool> spoke;
    bool socket_wait_left = false;
    const auto start = std::chrono::steady_clock::now();
    auto waited = std::chrono::steady_clock::duration::zero();
    if (host_speaks) connected.client.write_some(asio::buffer("x", 1));
    asio::co_spawn(
        connected.io,
        [&]() -> asio::awaitable<void> {
          PollWait poll_wait(connected.server);
          const auto deadline = host_speaks ? std::optional<std::chrono::steady_clock::time_point>()
                                            : std::chrono::steady_clock::now() + 20ms;
          co_await poll_wait.wait(signal, signal.generation(), deadline);
          spoke = poll_wait.host_spoke();
          waited = std::chrono::steady_clock::now() - start;
          socket_wait_left = poll_wait.socket_wait_in_place();
          connected.server.close();
        },
        asio::detached);
    connected.io.run();
    ASSERT_TRUE(spoke);
    EXPECT_EQ(*spoke, host_speaks);
    EXPECT_EQ(socket_wait_left, !host_speaks);
    if (!host_speaks) {
      EXPECT_GE(waited, 20ms);
    }
  }
}

}  // namespace
}  // namespace device_service
