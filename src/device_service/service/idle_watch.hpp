#pragma once

// Closes a connection that holds no device once it has completed no request for a while. The
// connection's socket lives with the watch's timer and the connection's activity, shared with the
// timer's handler, which can still run once the connection has ended and finds them there. One
// timer per connection, armed for the deadline and checked when it fires: a request costs the
// connection one clock read, never a timer reset.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "device_service/service/connection_activity.hpp"

namespace device_service {

// The socket, the timer and the activity that the connection and the timer's handler share.
struct IdleWatchState;

class IdleWatch {
 public:
  // Starts watching the socket. The timer runs on the socket's executor, which must run one
  // handler at a time: the connection writes the activity and the handler reads it without a lock.
  IdleWatch(asio::ip::tcp::socket socket, std::chrono::steady_clock::duration idle_timeout);
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  // Ends the watch, however the connection ended: the timer is cancelled and the socket closed.
  ~IdleWatch();

  [[nodiscard]] asio::ip::tcp::socket& socket();
  [[nodiscard]] ConnectionActivity& activity();
  // Whether the watch closed the socket, which ended the connection.
  [[nodiscard]] bool closed_idle() const;

 private:
  std::shared_ptr<IdleWatchState> state_;
};

}  // namespace device_service
