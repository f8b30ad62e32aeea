#include "device_service/service/idle_watch.hpp"

#include <asio/steady_timer.hpp>
#include <system_error>
#include <utility>

namespace device_service {

using Clock = std::chrono::steady_clock;

struct IdleWatchState {
  IdleWatchState(asio::ip::tcp::socket watched, Clock::duration timeout)
      : socket(std::move(watched)), timer(socket.get_executor()), idle_timeout(timeout) {}

  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  Clock::duration idle_timeout;
  ConnectionActivity activity;
  bool ended = false;   // the connection is over: a handler still to run leaves the socket alone
  bool closed = false;  // the watch closed the socket
};

namespace {

void arm(std::shared_ptr<IdleWatchState> state, Clock::time_point deadline);

// A connection that holds a device is its host's to end (keepalive finds a host that is gone).
void check(std::shared_ptr<IdleWatchState> state, std::error_code error) {
  if (error || state->ended) return;
  const auto now = Clock::now();
  const auto deadline = state->activity.last_completed + state->idle_timeout;
  if (state->activity.holds_device || now < deadline) {
    const auto next = state->activity.holds_device ? now + state->idle_timeout : deadline;
    arm(std::move(state), next);
    return;
  }
  // Closing, not only cancelling, also ends a connection whose request completed just now and
  // whose coroutine has yet to resume.
  state->closed = true;
  std::error_code ignored;
  state->socket.close(ignored);
}

void arm(std::shared_ptr<IdleWatchState> state, Clock::time_point deadline) {
  asio::steady_timer& timer = state->timer;
  timer.expires_at(deadline);
  timer.async_wait([state = std::move(state)](std::error_code error) mutable { check(std::move(state), error); });
}

}  // namespace

IdleWatch::IdleWatch(asio::ip::tcp::socket socket, Clock::duration idle_timeout)
    : state_(std::make_shared<IdleWatchState>(std::move(socket), idle_timeout)) {
  arm(state_, state_->activity.last_completed + idle_timeout);
}

IdleWatch::~IdleWatch() {
  state_->ended = true;
  state_->timer.cancel();
  std::error_code ignored;
  state_->socket.close(ignored);
}

asio::ip::tcp::socket& IdleWatch::socket() {
  return state_->socket;
}

ConnectionActivity& IdleWatch::activity() {
  return state_->activity;
}

bool IdleWatch::closed_idle() const {
  return state_->closed;
}

}  // namespace device_service
