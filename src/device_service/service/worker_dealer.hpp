#pragma once

// Which worker thread serves a new connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace device_service {

// The connections that arrive on one processor go in turn to a pair of workers, so that one
// client's requests keep two workers busy instead of waking every worker for a thin share of them;
// processors have pairs of their own, so clients on several processors spread over the workers.
// A connection whose processor is unknown goes to the next worker in turn.
class WorkerDealer {
 public:
  // For at least one worker.
  explicit WorkerDealer(std::size_t workers);

  [[nodiscard]] std::size_t next(std::optional<std::size_t> processor) noexcept;

 private:
  std::size_t workers_;
  // Per processor (modulo the worker count, whose processors share a pair): which of its pair is next.
  std::vector<std::uint8_t> second_turn_;
  std::size_t next_unknown_ = 0;
};

}  // namespace device_service
