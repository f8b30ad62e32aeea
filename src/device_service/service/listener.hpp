#pragma once

// The USB/IP device server's listener: binds the port, accepts clients and starts one connection
// coroutine for each.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "device_service/service/connection.hpp"
#include "device_service/service/socket_options.hpp"
#include "device_service/service/usbip_service.hpp"

namespace device_service {

// A listener on the address with a backlog of 128, or why it could not be had. A port left in
// FIN-WAIT or TIME-WAIT by a stopped program is taken over; one another program listens on is not.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, std::error_code> bind_listener(
    const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& address);

// Accepts connections for ever, each served by a coroutine of its own. The connections are dealt
// to the given executors (the acceptor's own when none are given) as a WorkerDealer deals them, by
// the processor each arrived on where the system tells it: a connection stays on one, so a poll's
// round trip wakes one thread instead of every thread of a shared pool. Each
// executor must run one handler at a time (a context run by one thread, or a strand): a
// connection and its idle watch share their state without a lock. A connection that holds no
// device is closed after idle_timeout without a completed request. An exception while one
// connection is accepted and started closes that connection, is logged as "Got error ...", and
// the listener goes on after a pause. Returns only when the acceptor is closed.
asio::awaitable<void> accept_connections(
    std::shared_ptr<UsbIpService> service, asio::ip::tcp::acceptor acceptor,
    std::vector<asio::any_io_executor> connection_executors = {},
    std::chrono::steady_clock::duration idle_timeout = default_idle_timeout);

// Binds and serves; returns when binding fails, with the reason, or when the listener was closed,
// with no error. A port in use is tried again as the retry says, each time with an info line.
// `listening`, if given, is called with the bound address once the listener listens.
asio::awaitable<std::error_code> serve(std::shared_ptr<UsbIpService> service, asio::ip::tcp::endpoint address,
                                       std::vector<asio::any_io_executor> connection_executors = {},
                                       BindRetry bind_retry = restart_bind_retry,
                                       std::function<void(const asio::ip::tcp::endpoint&)> listening = {});

}  // namespace device_service
