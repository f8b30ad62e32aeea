#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

#include "device_service/input_signal.hpp"

namespace device_service {

// Holds a poll the device had nothing for, as a device NAKs until it has something to say. The
// wait ends at the first of: the polling period, a ring of the interface's input signal, and the
// socket turning readable (the host sent something, or closed). One per connection, on the
// connection's executor; nothing is locked while it waits.
class PollWait final : public InputSignal::Listener {
 public:
  explicit PollWait(asio::ip::tcp::socket& socket);
  PollWait(const PollWait&) = delete;
  PollWait& operator=(const PollWait&) = delete;
  // A connection torn down in the middle of a wait (its context destroyed) leaves no listener behind.
  ~PollWait();

  // Returns at once when the signal has rung since `seen`.
  asio::awaitable<void> wait(InputSignal& signal, InputSignal::Generation seen,
                             std::chrono::microseconds period);

  [[nodiscard]] asio::any_io_executor executor() override;
  void rung() override;

 private:
  void landed();

  asio::ip::tcp::socket& socket_;
  asio::steady_timer timer_;  // the period, and what the other two cancel to end the wait early
  // The socket wait and a ring's call can still come back to this object. A wait returns only
  // when neither can, so nothing lands in a later wait or after the connection has ended.
  int in_flight_ = 0;
  bool socket_waiting_ = false;
  InputSignal* listening_to_ = nullptr;
};

}  // namespace device_service
