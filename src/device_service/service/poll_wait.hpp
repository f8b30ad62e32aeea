#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "device_service/device/input_signal.hpp"
#include "device_service/device/signal_wait.hpp"

namespace device_service {

// Waits while a connection holds polls the device had nothing for, as a device NAKs until it has
// something to say. The wait ends at the first of: a ring of the interface's input signal, the
// socket turning readable (the host sent something, or closed), and the deadline of an idle period
// if there is one; without one no timer runs out. One per connection, on the connection's
// executor; nothing is locked while it waits.
class PollWait {
 public:
  explicit PollWait(asio::ip::tcp::socket& socket);

  // Returns at once when the signal has rung since `seen`. Every wait watches the socket: one the
  // host did not end leaves its socket wait in place, and the next wait or read waits behind it.
  // Not a coroutine of its own: the hold costs no frame beyond the signal wait's.
  [[nodiscard]] asio::awaitable<void> wait(InputSignal& signal, InputSignal::Generation seen,
                                           std::optional<std::chrono::steady_clock::time_point> deadline);
  // Whether the host spoke during the last wait: its socket turned readable. Otherwise a ring or
  // the deadline ended it.
  [[nodiscard]] bool host_spoke() const noexcept { return socket_->spoke; }

  // Whether a socket wait of an earlier wait is still in place, for the next read to wait behind.
  [[nodiscard]] bool socket_wait_in_place() const noexcept { return socket_->waiting; }

 private:
  // What the socket wait's handler reaches, which may run after the connection has ended. The
  // socket wait is left in place when a hold ends without it: cancelling it would cost a
  // completion now and a fresh wait later, and the socket's next bytes end it anyway.
  struct SocketWatch {
    std::shared_ptr<SignalWait::Waker> waker;
    bool waiting = false;  // a socket wait is in place
    bool spoke = false;    // it ended during the last wait
  };

  asio::ip::tcp::socket& connection_;
  SignalWait signal_wait_;
  std::shared_ptr<SocketWatch> socket_;
};

}  // namespace device_service
