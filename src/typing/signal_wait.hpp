#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

#include "device_service/device/input_signal.hpp"

namespace typing {

// Waits for the next ring of a signal, on one executor that runs one handler at a time: the ring
// is posted there, so it cannot land before the wait has begun.
class SignalWait {
 public:
  explicit SignalWait(asio::any_io_executor executor);
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;
  // A ring still on its way finds nothing to wake.
  ~SignalWait();

  // Returns at once when the signal has rung since `seen`.
  asio::awaitable<void> wait(device_service::InputSignal& signal, device_service::InputSignal::Generation seen);

 private:
  // What the signal holds and its ring reaches, possibly after the wait has gone.
  struct Waker;

  asio::steady_timer timer_;  // never expires: the ring cancels it
  std::shared_ptr<Waker> waker_;
  device_service::InputSignal* listening_to_ = nullptr;
  bool rung_ = false;
};

}  // namespace typing
