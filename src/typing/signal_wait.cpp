#include "typing/signal_wait.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace typing {

SignalWait::~SignalWait() {
  if (listening_to_ != nullptr) listening_to_->forget(*this);
}

asio::awaitable<void> SignalWait::wait(device_service::InputSignal& signal,
                                       device_service::InputSignal::Generation seen) {
  if (!signal.listen(*this, seen)) co_return;
  listening_to_ = &signal;
  rung_ = false;
  while (!rung_) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  listening_to_ = nullptr;
}

void SignalWait::rung() {
  rung_ = true;
  timer_.cancel();
}

}  // namespace typing
