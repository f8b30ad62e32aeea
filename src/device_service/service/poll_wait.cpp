#include "device_service/service/poll_wait.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace device_service {

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

PollWait::PollWait(asio::ip::tcp::socket& socket)
    : socket_(socket), timer_(socket.get_executor()), watch_(std::make_shared<SocketWatch>()) {
  watch_->owner = this;
}

PollWait::~PollWait() {
  watch_->owner = nullptr;
  if (listening_to_ != nullptr) listening_to_->forget(*this);
}

asio::any_io_executor PollWait::executor() {
  return timer_.get_executor();
}

void PollWait::rung() {
  ring_landed_ = true;
  timer_.cancel();
}

asio::awaitable<HoldEnd> PollWait::wait(InputSignal& signal, InputSignal::Generation seen,
                                        std::optional<std::chrono::milliseconds> idle_period) {
  if (!signal.listen(*this, seen)) co_return HoldEnd{watch_->waiting, false};
  listening_to_ = &signal;
  ring_landed_ = false;
  SocketWatch& watch = *watch_;
  watch.holding = true;
  // Wakes on data and on the end of the stream alike, and consumes nothing: the request reader
  // finds the bytes where they are.
  if (!watch.waiting) {
    watch.waiting = true;
    socket_.async_wait(asio::ip::tcp::socket::wait_read, [watch = watch_](std::error_code) {
      watch->waiting = false;
      if (watch->owner != nullptr && watch->holding) watch->owner->timer_.cancel();
    });
  }
  if (idle_period) {
    timer_.expires_after(*idle_period);
  } else {
    timer_.expires_at(asio::steady_timer::time_point::max());  // never fires: only cancelled
  }
  const auto [ended] = co_await timer_.async_wait(as_result);
  const bool idle_period_passed = idle_period.has_value() && !ended;

  if (!signal.forget(*this)) {
    while (!ring_landed_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(as_result);
    }
  }
  listening_to_ = nullptr;
  watch.holding = false;
  co_return HoldEnd{watch.waiting, idle_period_passed};
}

}  // namespace device_service
