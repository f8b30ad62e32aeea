#include "device_service/device/signal_wait.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace device_service {

SignalWait::SignalWait(asio::any_io_executor executor)
    : timer_(std::move(executor)), waker_(std::make_shared<Waker>(*this)) {}

SignalWait::~SignalWait() {
  waker_->owner_ = nullptr;
  if (listening_to_ != nullptr) listening_to_->forget(*waker_);
}

asio::awaitable<void> SignalWait::wait(InputSignal& signal, InputSignal::Generation seen,
                                       asio::steady_timer::time_point deadline) {
  Waker& waker = *waker_;
  if (std::exchange(waker.woken_, false)) co_return;
  waker.seen_ = seen;
  if (!signal.listen(waker_, seen)) co_return;
  listening_to_ = &signal;
  waker.waiting_ = true;
  try {
    timer_.expires_at(deadline);
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  } catch (...) {
    waker.waiting_ = false;
    signal.forget(waker);
    listening_to_ = nullptr;
    throw;
  }
  // A ring already on its way finds the wait over: the next wait's `seen` tells it apart.
  waker.waiting_ = false;
  signal.forget(waker);
  listening_to_ = nullptr;
  waker.woken_ = false;
}

}  // namespace device_service
