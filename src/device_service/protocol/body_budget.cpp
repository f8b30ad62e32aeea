#include "device_service/protocol/body_budget.hpp"

#include <fmt/core.h>

#include "console_log/log.hpp"
#include "device_service/log_targets.hpp"

namespace device_service {

BodyBudget& BodyBudget::process_wide() {
  static BodyBudget budget(process_limit);
  return budget;
}

bool BodyBudget::take(std::size_t bytes) noexcept {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give_back(std::size_t bytes) noexcept {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool BodyReservation::hold(std::size_t bytes) noexcept {
  release();
  if (!budget_.take(bytes)) return false;
  held_ = bytes;
  return true;
}

void BodyReservation::release() noexcept {
  if (held_ == 0) return;
  budget_.give_back(held_);
  held_ = 0;
}

IoError over_budget(std::size_t body_size, const BodyBudget& budget) {
  IoError error = IoError::other(
      fmt::format("Request body of {} bytes does not fit the memory budget for request bodies: {} of {} "
                  "bytes are held",
                  body_size, budget.held(), budget.limit()));
  console_log::log_warn(messages_log_target, "{}", error.message);
  return error;
}

}  // namespace device_service
