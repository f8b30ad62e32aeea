#include "device_service/service/poll_wait.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <utility>

namespace device_service {

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

struct PollWait::Watch final : InputSignal::Listener {
  explicit Watch(asio::any_io_executor on) : executor_(std::move(on)) {}

  [[nodiscard]] asio::any_io_executor executor() override { return executor_; }

  // A ring that moved the signal no further than the hold had seen was meant for an earlier hold:
  // it was on its way when that hold ended for another reason.
  void rung(InputSignal::Generation generation) override {
    if (holding && generation > seen) end_hold();
  }

  void end_hold() const {
    if (owner != nullptr) owner->timer_.cancel();
  }

  asio::any_io_executor executor_;
  PollWait* owner = nullptr;
  bool waiting = false;            // a socket wait is in place
  bool holding = false;            // a hold is in progress: a ring or readiness ends it
  InputSignal::Generation seen{};  // the generation the hold started from
};

PollWait::PollWait(asio::ip::tcp::socket& socket)
    : socket_(socket), timer_(socket.get_executor()), watch_(std::make_shared<Watch>(socket.get_executor())) {
  watch_->owner = this;
}

PollWait::~PollWait() {
  watch_->owner = nullptr;
  if (listening_to_ != nullptr) listening_to_->forget(*watch_);
}

bool PollWait::socket_wait_in_place() const {
  return watch_->waiting;
}

asio::awaitable<bool> PollWait::wait(InputSignal& signal, InputSignal::Generation seen,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  Watch& watch = *watch_;
  if (!signal.listen(watch_, seen)) co_return false;
  listening_to_ = &signal;
  watch.seen = seen;
  watch.holding = true;
  try {
    // Wakes on data and on the end of the stream alike, and consumes nothing: the request reader
    // finds the bytes where they are.
    if (!watch.waiting) {
      socket_.async_wait(asio::ip::tcp::socket::wait_read, [watch = watch_](std::error_code) {
        watch->waiting = false;
        if (watch->holding) watch->end_hold();
      });
      watch.waiting = true;
    }
    // Without a deadline the timer never fires: it is only cancelled.
    timer_.expires_at(deadline.value_or(asio::steady_timer::time_point::max()));
    co_await timer_.async_wait(as_result);
  } catch (...) {
    watch.holding = false;
    signal.forget(watch);
    listening_to_ = nullptr;
    throw;
  }
  watch.holding = false;
  signal.forget(watch);
  listening_to_ = nullptr;
  co_return !watch.waiting;
}

}  // namespace device_service
