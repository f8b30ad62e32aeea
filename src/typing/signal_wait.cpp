/*
 * Lets a coroutine sleep until a signal rings, using a timer that the ring cancels. The signal
 * shares ownership of a Waker, which points back at the SignalWait and is detached when that is
 * destroyed.
 */
#include "typing/signal_wait.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace typing {

struct SignalWait::Waker final : device_service::InputSignal::Listener {
  explicit Waker(SignalWait& wait) : owner(&wait) {}

  [[nodiscard]] asio::any_io_executor executor() override { return owner_executor; }
  void rung(device_service::InputSignal::Generation) override {
    if (owner == nullptr) return;
    owner->rung_ = true;
    owner->timer_.cancel();
  }

  SignalWait* owner;
  asio::any_io_executor owner_executor = owner->timer_.get_executor();
};

SignalWait::SignalWait(asio::any_io_executor executor)
    : timer_(std::move(executor)), waker_(std::make_shared<Waker>(*this)) {}

SignalWait::~SignalWait() {
  // A ring already posted may still run, and then finds no owner.
  waker_->owner = nullptr;
  if (listening_to_ != nullptr) listening_to_->forget(*waker_);
}

asio::awaitable<void> SignalWait::wait(device_service::InputSignal& signal,
                                       device_service::InputSignal::Generation seen) {
  if (!signal.listen(waker_, seen)) co_return;
  listening_to_ = &signal;
  rung_ = false;
  while (!rung_) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    // Cancelling completes the wait with an error; as_tuple returns it instead of throwing, and
    // rung_ decides whether to go on.
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  listening_to_ = nullptr;
}

}  // namespace typing
