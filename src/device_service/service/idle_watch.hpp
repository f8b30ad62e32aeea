#pragma once

// Closes a connection that holds no device once it has completed no request for a while. One
// timer per connection, armed for the deadline and checked when it fires: a request costs the
// connection one clock read, never a timer reset.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "device_service/service/connection_activity.hpp"

namespace device_service {

class IdleWatch {
 public:
  // Starts watching. The timer runs on the socket's executor, which must run one handler at a
  // time: the connection writes the activity and the timer's handler reads it without a lock.
  IdleWatch(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration idle_timeout);
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  // Stops watching: a handler still to run leaves the socket alone.
  ~IdleWatch();

  [[nodiscard]] ConnectionActivity& activity();
  // Whether the watch closed the socket, which ended the connection.
  [[nodiscard]] bool closed_idle() const;

 private:
  struct State;  // shared with the timer's handler, which may run after the watch is gone
  std::shared_ptr<State> state_;
};

}  // namespace device_service
