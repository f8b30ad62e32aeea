/*
 * Attaches one connection per keyboard in turn, then polls them all at once from a thread each,
 * and adds up what the threads bring back.
 */
#include "load/keyboard_lab.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include "load/lockstep_client.hpp"
#include "load/queued_polls.hpp"

namespace usbip_load {

LabFigures run_lab_hosts(std::uint16_t port, std::size_t keyboards, std::chrono::milliseconds duration,
                         const std::function<void()>& attached, const std::function<void()>& finished) {
  LabFigures figures;
  std::vector<BlockingConnection> connections;
  connections.reserve(keyboards);
  for (std::size_t index = 0; index < keyboards; ++index) {
    auto connection = open_attached(port, lab_bus_id(index));
    if (!connection) {
      // The first host that cannot attach ends the run before either callback is called or any
      // thread is started.
      figures.failure = fmt::format("host {}: {}", index, connection.error());
      return figures;
    }
    connections.push_back(std::move(*connection));
  }
  attached();

  // The last host to finish samples the server while every connection is still open.
  auto all_finished = [&finished]() noexcept { finished(); };
  // The barrier runs its completion once, when the last host arrives and the others still wait in
  // it. That call must be noexcept, so an exception from `finished` would end the program.
  std::barrier<decltype(all_finished)> finishing(static_cast<std::ptrdiff_t>(keyboards), all_finished);
  // Sized before the threads start, so each writes its own element without a lock; they are read
  // only after the joins.
  std::vector<LockstepResult> results(keyboards);
  std::vector<std::thread> hosts;
  hosts.reserve(keyboards);
  for (std::size_t index = 0; index < keyboards; ++index) {
    hosts.emplace_back([&, index] {
      results[index] =
          run_queued_polls_on(connections[index], 1, duration, [&finishing] { finishing.arrive_and_wait(); });
    });
  }
  for (std::thread& host : hosts) host.join();

  for (std::size_t index = 0; index < keyboards; ++index) {
    const LockstepResult& result = results[index];
    figures.completions += result.round_trips;
    figures.reports += result.reports;
    figures.pressed += result.pressed;
    // The hosts poll side by side, so their times are not added.
    figures.seconds = std::max(figures.seconds, result.seconds);
    if (figures.failure.empty() && !result.failure.empty())
      figures.failure = fmt::format("host of {}: {}", lab_bus_id(index), result.failure);
  }
  return figures;
}

}  // namespace usbip_load
