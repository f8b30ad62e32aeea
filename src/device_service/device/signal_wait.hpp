#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

#include "device_service/device/input_signal.hpp"

namespace device_service {

// Waits for the first of: a ring of a signal, a deadline, and a wake from a handler of the same
// executor (a socket that turned readable, say). The executor runs one handler at a time, and the
// ring is posted there, so it cannot land before the wait has begun. What wakes it early is
// checked again by its caller: the wait says only that something may have changed.
class SignalWait {
 public:
  // What the signal and the wakers hold: it may outlive the wait, and then wakes nothing.
  class Waker;

  explicit SignalWait(asio::any_io_executor executor);
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;
  ~SignalWait();

  // Returns at once when the signal has rung since `seen`, or a wake came since the last wait.
  asio::awaitable<void> wait(InputSignal& signal, InputSignal::Generation seen,
                             asio::steady_timer::time_point deadline);

  // For a handler that may run after this wait has gone: waker()->wake() ends the wait.
  [[nodiscard]] const std::shared_ptr<Waker>& waker() const noexcept { return waker_; }

 private:
  asio::steady_timer timer_;  // the deadline; a ring or a wake cancels it
  std::shared_ptr<Waker> waker_;
  InputSignal* listening_to_ = nullptr;
};

class SignalWait::Waker final : public InputSignal::Listener {
 public:
  explicit Waker(SignalWait& wait) : owner_(&wait), executor_(wait.timer_.get_executor()) {}

  [[nodiscard]] asio::any_io_executor executor() override { return executor_; }
  // A ring no later than the wait's `seen` was on its way when an earlier wait ended otherwise.
  void rung(InputSignal::Generation generation) override {
    if (generation > seen_) wake();
  }
  // Ends the wait in progress; with none, the next wait returns at once.
  void wake() {
    woken_ = true;
    if (owner_ != nullptr) owner_->timer_.cancel();
  }
  // Ends the wait in progress, if any, and is forgotten otherwise.
  void wake_waiting() {
    if (waiting_) wake();
  }

 private:
  friend class SignalWait;
  SignalWait* owner_;
  asio::any_io_executor executor_;
  InputSignal::Generation seen_{};
  bool waiting_ = false;
  bool woken_ = false;
};

}  // namespace device_service
