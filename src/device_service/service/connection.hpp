#pragma once

// One client connection: a coroutine that reads each request, has its session answer it, holds
// polls where the session says, and writes the replies; beside it, the watch that closes it when
// idle.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>

#include "device_service/protocol/io_error.hpp"
#include "device_service/service/usbip_service.hpp"

namespace device_service {

// A connection that holds no device is closed once it has completed no request for this long.
inline constexpr std::chrono::seconds default_idle_timeout{60};

// The whole life of an accepted connection: each request read, answered by its session and its
// replies written, polls held where the session says, the connection closed when it goes idle,
// and its end logged as "Handler ended with ...": "Ok(())" when the client closed it, else the
// error that ended it. The connection's device is given back whenever it ends. Nothing escapes
// it. The socket's executor must run one handler at a time (a context run by one thread, or a
// strand): a held poll is ended from the socket, a timer and the key loop's signal, the idle watch
// reads the connection's activity, and the coroutine must run on the same executor.
asio::awaitable<void> serve_connection(std::shared_ptr<UsbIpService> service, asio::ip::tcp::socket socket,
                                       std::chrono::steady_clock::duration idle_timeout);

// An exception caught where a connection or its setup failed, as the error that is logged.
[[nodiscard]] IoError escaped_exception(const std::exception_ptr& exception);

}  // namespace device_service
