#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "device_service/device/input_signal.hpp"

namespace device_service {

// How a hold ended.
struct HoldEnd {
  bool socket_wait_left;    // the host said nothing: a socket wait is still in place
  bool idle_period_passed;  // the idle period ran out, whatever else came at the same time
};

// Holds a poll the device had nothing for, as a device NAKs until it has something to say. The
// wait ends at the first of: a ring of the interface's input signal, the socket turning readable
// (the host sent something, or closed), and the idle period if there is one; without one no timer
// runs. One per connection, on the connection's executor; nothing is locked while it waits.
class PollWait final : public InputSignal::Listener {
 public:
  explicit PollWait(asio::ip::tcp::socket& socket);
  PollWait(const PollWait&) = delete;
  PollWait& operator=(const PollWait&) = delete;
  // A connection torn down in the middle of a wait (its context destroyed) leaves no listener behind.
  ~PollWait();

  // Returns at once when the signal has rung since `seen`. Every hold watches the socket: one the
  // host did not end leaves its socket wait in place, and the next hold or read waits behind it.
  asio::awaitable<HoldEnd> wait(InputSignal& signal, InputSignal::Generation seen,
                                std::optional<std::chrono::milliseconds> idle_period);

  [[nodiscard]] asio::any_io_executor executor() override;
  void rung() override;

 private:
  // What the socket wait's handler reaches. The wait is left in place when a hold ends without it:
  // cancelling it would cost a completion now and a fresh wait later, and the socket's next bytes
  // end it anyway. So its handler can come after the connection has ended, and finds `owner` null.
  struct SocketWatch {
    PollWait* owner = nullptr;
    bool waiting = false;  // a socket wait is in place
    bool holding = false;  // a hold is in progress: readiness ends it
  };

  asio::ip::tcp::socket& socket_;
  asio::steady_timer timer_;  // the idle period, and what the other two cancel to end the wait early
  std::shared_ptr<SocketWatch> watch_;
  // A ring taken off the signal is on its way until rung() has run; a wait returns only after
  // that, so no ring lands in a later wait or after the connection has ended.
  bool ring_landed_ = false;
  InputSignal* listening_to_ = nullptr;
};

}  // namespace device_service
