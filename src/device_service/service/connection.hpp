#pragma once

// One client connection: a coroutine that reads each request, has its session answer it, holds a
// poll where the session says, and writes the reply; beside it, the watch that closes it when idle.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>

#include "device_service/protocol/io_error.hpp"
#include "device_service/service/connection_activity.hpp"
#include "device_service/service/usbip_service.hpp"

namespace device_service {

// A connection that holds no device is closed once it has completed no request for this long.
inline constexpr std::chrono::seconds default_idle_timeout{60};

// Serves one client until its connection ends: success when the client closed it, or the error
// that ended it. The connection's device is given back whenever it ends. Each completed request
// is recorded in the activity. The socket's executor must run one handler at a time (a context run
// by one thread, or a strand): a held poll is ended from the socket, a timer and the key loop's
// signal, and the coroutine must run on the same executor.
asio::awaitable<std::expected<void, IoError>> handle_connection(std::shared_ptr<UsbIpService> service,
                                                                asio::ip::tcp::socket& socket,
                                                                ConnectionActivity& activity);

// The whole life of an accepted connection: served, closed when it goes idle, and its end logged
// as "Handler ended with ...". Nothing escapes it.
asio::awaitable<void> serve_connection(std::shared_ptr<UsbIpService> service, asio::ip::tcp::socket socket,
                                       std::chrono::steady_clock::duration idle_timeout);

// An exception caught where a connection or its setup failed, as the error that is logged.
[[nodiscard]] IoError escaped_exception(const std::exception_ptr& exception);

}  // namespace device_service
