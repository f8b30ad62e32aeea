#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "device_service/device/input_signal.hpp"

namespace device_service {

// Waits while a connection holds polls the device had nothing for, as a device NAKs until it has
// something to say. The wait ends at the first of: a ring of the interface's input signal, the
// socket turning readable (the host sent something, or closed), and the deadline of an idle period
// if there is one; without one no timer runs. One per connection, on the connection's executor;
// nothing is locked while it waits.
class PollWait {
 public:
  explicit PollWait(asio::ip::tcp::socket& socket);
  PollWait(const PollWait&) = delete;
  PollWait& operator=(const PollWait&) = delete;
  // A ring or a socket wait still on its way when the wait is destroyed (its connection ended in
  // the middle of a hold, or the hold failed to start) finds nothing to wake.
  ~PollWait();

  // True when the host spoke: the socket turned readable. Otherwise a ring or the deadline ended the
  // wait, or the signal had rung since `seen` and it returned at once. Every wait watches the
  // socket: one the host did not end leaves its socket wait in place, and the next wait or read
  // waits behind it.
  asio::awaitable<bool> wait(InputSignal& signal, InputSignal::Generation seen,
                             std::optional<std::chrono::steady_clock::time_point> deadline);

  // Whether a socket wait of an earlier wait is still in place, for the next read to wait behind.
  [[nodiscard]] bool socket_wait_in_place() const;

 private:
  // What the signal's ring and the socket wait's handler reach; both can come after the hold, or
  // the whole connection, has ended, and then find `owner` null or no hold in progress. The socket
  // wait is left in place when a hold ends without it: cancelling it would cost a completion now
  // and a fresh wait later, and the socket's next bytes end it anyway.
  struct Watch;

  asio::ip::tcp::socket& socket_;
  asio::steady_timer timer_;  // the deadline, and what the other two cancel to end the wait early
  std::shared_ptr<Watch> watch_;
  InputSignal* listening_to_ = nullptr;
};

}  // namespace device_service
