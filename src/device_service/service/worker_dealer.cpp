#include "device_service/service/worker_dealer.hpp"

#include <algorithm>

namespace device_service {

WorkerDealer::WorkerDealer(std::size_t workers)
    : workers_(std::max<std::size_t>(workers, 1)), second_turn_(workers_) {}

std::size_t WorkerDealer::next(std::optional<std::size_t> processor) noexcept {
  if (!processor) {
    const std::size_t worker = next_unknown_;
    next_unknown_ = (next_unknown_ + 1) % workers_;
    return worker;
  }
  const std::size_t slot = *processor % workers_;
  const std::size_t worker = (2 * slot + second_turn_[slot]) % workers_;
  second_turn_[slot] ^= 1;
  return worker;
}

}  // namespace device_service
