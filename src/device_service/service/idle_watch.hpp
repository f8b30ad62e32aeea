#pragma once

// Closes a connection that holds no device once it has completed no request for a while. It runs
// beside the connection's coroutine, which it reads the activity of: a request costs the
// connection one clock read, never a timer reset.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>

#include "device_service/service/connection_activity.hpp"

namespace device_service {

// Returns once it has closed the socket for idleness; cancelled, it returns at once and leaves the
// socket alone. Runs on the socket's executor, which must run one handler at a time: the
// connection writes the activity and the watch reads it without a lock.
asio::awaitable<void> close_when_idle(asio::ip::tcp::socket& socket, const ConnectionActivity& activity,
                                      std::chrono::steady_clock::duration idle_timeout);

}  // namespace device_service
