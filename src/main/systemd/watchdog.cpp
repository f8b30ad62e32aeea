/*
 * Decides whether a watchdog is wanted and runs its ping loop. On each round run_watchdog() waits
 * half the interval, checks the signs of life in Liveness, pings if they are good and posts the
 * next probes to the workers.
 */
#include "main/systemd/watchdog.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

namespace tapwick {

namespace {

std::optional<long long> positive_number(std::string_view text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be one number: "30x" stops before the end, and "0" and "-5" are not
  // positive.
  if (text.empty() || error != std::errc{} || stop != end || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::chrono::microseconds> watchdog_interval(std::optional<std::string_view> usec,
                                                           std::optional<std::string_view> pid,
                                                           long own_pid) {
  if (!usec) return std::nullopt;
  // A malformed pid yields no number, which equals no process id, so it turns the watchdog off
  // too.
  if (pid && positive_number(*pid) != own_pid) return std::nullopt;
  const auto value = positive_number(*usec);
  if (!value) return std::nullopt;
  return std::chrono::microseconds(*value);
}

bool Liveness::probes_answered(std::uint64_t round) const noexcept {
  for (const auto& answered : probes_answered_) {
    // Slots start at 0, so the first check, which asks for round 0, passes before a probe was
    // posted.
    if (answered.load() < round) return false;
  }
  return true;
}

asio::awaitable<void> run_watchdog(std::shared_ptr<Liveness> liveness,
                                   std::vector<asio::any_io_executor> workers, Notify notify,
                                   std::chrono::microseconds interval,
                                   std::optional<std::chrono::milliseconds> key_pause) {
  const auto period = interval / 2;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t round = 1;; ++round) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // With an interval of 30 s and a key pause of 2 s, the last cycle may be up to 17 s old.
    const bool key_loop_alive =
        !key_pause || std::chrono::steady_clock::now() - liveness->last_key_loop_cycle() <= *key_pause + period;
    if (key_loop_alive && liveness->probes_answered(round - 1)) notify("WATCHDOG=1");
    // Probes are posted even when the ping was withheld, so a worker that recovers can bring the
    // pings back.
    for (std::size_t index = 0; index < workers.size(); ++index) {
      asio::post(workers[index], [liveness, index, round] { liveness->probe_answered(index, round); });
    }
  }
}

}  // namespace tapwick
