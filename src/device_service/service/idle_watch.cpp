#include "device_service/service/idle_watch.hpp"

#include <asio/steady_timer.hpp>
#include <system_error>

namespace device_service {

using Clock = std::chrono::steady_clock;

struct IdleWatch::State : std::enable_shared_from_this<State> {
  State(asio::ip::tcp::socket& watched, Clock::duration timeout)
      : timer(watched.get_executor()), socket(&watched), idle_timeout(timeout) {}

  void arm(Clock::time_point deadline) {
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](std::error_code error) { self->check(error); });
  }

  // A connection that holds a device is its host's to end (keepalive finds a host that is gone).
  void check(std::error_code error) {
    if (error || socket == nullptr) return;
    const auto now = Clock::now();
    const auto deadline = activity.last_completed + idle_timeout;
    if (activity.holds_device || now < deadline) {
      arm(activity.holds_device ? now + idle_timeout : deadline);
      return;
    }
    // Closing, not only cancelling, also ends a connection whose request completed just now and
    // whose coroutine has yet to resume.
    closed = true;
    std::error_code ignored;
    socket->close(ignored);
  }

  asio::steady_timer timer;
  asio::ip::tcp::socket* socket;  // null once the connection has ended
  Clock::duration idle_timeout;
  ConnectionActivity activity;
  bool closed = false;
};

IdleWatch::IdleWatch(asio::ip::tcp::socket& socket, Clock::duration idle_timeout)
    : state_(std::make_shared<State>(socket, idle_timeout)) {
  state_->arm(state_->activity.last_completed + idle_timeout);
}

IdleWatch::~IdleWatch() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

ConnectionActivity& IdleWatch::activity() {
  return state_->activity;
}

bool IdleWatch::closed_idle() const {
  return state_->closed;
}

}  // namespace device_service
