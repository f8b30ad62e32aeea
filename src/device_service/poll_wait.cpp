#include "device_service/poll_wait.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace device_service {

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

PollWait::PollWait(asio::ip::tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

PollWait::~PollWait() {
  if (listening_to_ != nullptr) listening_to_->forget(*this);
}

asio::any_io_executor PollWait::executor() {
  return timer_.get_executor();
}

void PollWait::rung() {
  landed();
}

void PollWait::landed() {
  --in_flight_;
  timer_.cancel();
}

asio::awaitable<void> PollWait::wait(InputSignal& signal, InputSignal::Generation seen,
                                     std::chrono::microseconds period) {
  if (!signal.listen(*this, seen)) co_return;
  listening_to_ = &signal;
  ++in_flight_;
  // Wakes on data and on the end of the stream alike, and consumes nothing: the request reader
  // finds the bytes where they are.
  socket_waiting_ = true;
  ++in_flight_;
  socket_.async_wait(asio::ip::tcp::socket::wait_read, [this](std::error_code) {
    socket_waiting_ = false;
    landed();
  });
  timer_.expires_after(period);
  co_await timer_.async_wait(as_result);

  if (signal.forget(*this)) --in_flight_;
  listening_to_ = nullptr;
  if (socket_waiting_) {
    std::error_code ignored;
    socket_.cancel(ignored);
  }
  while (in_flight_ > 0) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(as_result);
  }
}

}  // namespace device_service
