#include "device_service/service/poll_wait.hpp"

#include <system_error>

namespace device_service {

PollWait::PollWait(asio::ip::tcp::socket& socket)
    : connection_(socket),
      signal_wait_(socket.get_executor()),
      socket_(std::make_shared<SocketWatch>(SocketWatch{signal_wait_.waker()})) {}

asio::awaitable<void> PollWait::wait(InputSignal& signal, InputSignal::Generation seen,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  socket_->spoke = false;
  // With news from the device already there the wait returns at once, and needs no socket wait.
  if (!socket_->waiting && signal.generation() <= seen) {
    // Wakes on data and on the end of the stream alike, and consumes nothing: the request reader
    // finds the bytes where they are. Readiness between two holds ends neither.
    connection_.async_wait(asio::ip::tcp::socket::wait_read, [watch = socket_](std::error_code) {
      watch->waiting = false;
      watch->spoke = true;
      watch->waker->wake_waiting();
    });
    socket_->waiting = true;
  }
  // Without a deadline the timer never runs out: it is only cancelled.
  return signal_wait_.wait(signal, seen, deadline.value_or(asio::steady_timer::time_point::max()));
}

}  // namespace device_service
