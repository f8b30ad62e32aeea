#pragma once

// The memory that request bodies may hold across all connections. A connection reading a request
// whose body has not all arrived holds that body's announced size until it reads its next request,
// so clients that announce large bodies and send them slowly cannot together take more than this.

#include <atomic>
#include <cstddef>

#include "device_service/protocol/io_error.hpp"

namespace device_service {

class BodyBudget {
 public:
  static constexpr std::size_t process_limit = 64 * 1024 * 1024;

  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget every connection of the program shares, of process_limit bytes.
  [[nodiscard]] static BodyBudget& process_wide();

  // Takes the bytes when they fit in what is left; otherwise takes nothing.
  [[nodiscard]] bool take(std::size_t bytes) noexcept;
  void give_back(std::size_t bytes) noexcept;

  [[nodiscard]] std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// One reader's share of a budget: the body of the request it is reading, or nothing.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }

  // Holds these bytes in place of whatever it held; false, holding nothing, when they do not fit.
  [[nodiscard]] bool hold(std::size_t bytes) noexcept;
  void release() noexcept;

  [[nodiscard]] std::size_t held() const noexcept { return held_; }
  [[nodiscard]] const BodyBudget& budget() const noexcept { return budget_; }

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

// The refusal of a body that does not fit: ends the connection, and is logged as a warning here.
[[nodiscard]] IoError over_budget(std::size_t body_size, const BodyBudget& budget);

}  // namespace device_service
