#include "device_service/service/listener.hpp"

#include <fmt/format.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>

#include "console_log/log.hpp"
#include "device_service/log_targets.hpp"
#include "device_service/service/accept_errors.hpp"
#include "device_service/service/worker_dealer.hpp"

namespace device_service {

using asio::ip::tcp;
using console_log::log_warn;

namespace {

// Makes an awaited operation return its error in a tuple instead of throwing it, so the loops
// below can branch on the code.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto target = service_log_target;

// Resource exhaustion does not clear up by retrying at once: the listener waits this long.
constexpr std::chrono::milliseconds accept_exhausted_pause{100};

std::string address_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string peer_text(const tcp::socket& socket) {
  std::error_code error;
  // A client may be gone again by now; the lookup's error then becomes the logged text and the
  // connection is still started.
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return fmt::format("Err({})", render(IoError::from_os(error)));
  return fmt::format("Ok({})", address_text(peer));
}

// The accepted connection gets its options and its coroutine; when any of it fails, the socket is
// closed as it unwinds.
void start_connection(std::shared_ptr<UsbIpService> service, tcp::socket socket,
                      const asio::any_io_executor& executor,
                      std::chrono::steady_clock::duration idle_timeout) {
  // Replies are small and a host keeps several requests in flight: none may wait for Nagle.
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  end_when_peer_vanishes(socket);
  // Checked first so that the peer lookup and the formatting cost nothing when the line is not
  // shown. It has to come before the socket is moved away below.
  if (console_log::log_enabled(console_log::LogLevel::Info)) {
    console_log::log_info(target, "Got connection from {}", peer_text(socket));
  }
  asio::co_spawn(executor, serve_connection(std::move(service), std::move(socket), idle_timeout),
                 asio::detached);
}

struct Accepted {
  std::error_code error;
  tcp::socket socket;
  asio::any_io_executor executor;
};

#ifdef SO_INCOMING_CPU
// The worker is chosen by the processor the connection arrived on, known only once it is
// accepted: the socket is accepted here and handed to the worker's context.
asio::awaitable<Accepted> accept_dealt(tcp::acceptor& acceptor, WorkerDealer& dealer,
                                       const std::vector<asio::any_io_executor>& executors) {
  auto [error, accepted] = co_await acceptor.async_accept(as_result);
  const asio::any_io_executor& executor = executors[error ? 0 : dealer.next(incoming_processor(accepted))];
  tcp::socket socket(executor);
  if (error || executor == accepted.get_executor()) co_return Accepted{error, std::move(accepted), executor};
  const tcp::endpoint local = accepted.local_endpoint(error);
  if (error) co_return Accepted{error, std::move(socket), executor};
  const auto descriptor = accepted.release(error);
  if (error) co_return Accepted{error, std::move(socket), executor};
  try {
    socket.assign(local.protocol(), descriptor, error);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
  if (error) ::close(descriptor);
  co_return Accepted{error, std::move(socket), executor};
}
#else
// Without the processor, the worker is the next in turn, and the socket is accepted onto it.
asio::awaitable<Accepted> accept_dealt(tcp::acceptor& acceptor, WorkerDealer& dealer,
                                       const std::vector<asio::any_io_executor>& executors) {
  const asio::any_io_executor& executor = executors[dealer.next(std::nullopt)];
  auto [error, socket] = co_await acceptor.async_accept(executor, as_result);
  co_return Accepted{error, std::move(socket), executor};
}
#endif

// Runs where an exception was caught, so it may not throw.
void log_accept_failure(const std::exception_ptr& exception) noexcept {
  if (!console_log::log_enabled(console_log::LogLevel::Warn)) return;
  try {
    log_warn(target, "Got error {}", render(escaped_exception(exception)));
  } catch (...) {
  }
}

}  // namespace

std::expected<tcp::acceptor, std::error_code> bind_listener(const asio::any_io_executor& executor,
                                                            const tcp::endpoint& address) {
  tcp::acceptor acceptor(executor);
  std::error_code error;
  acceptor.open(address.protocol(), error);
  // Sits between open and bind because the option needs an open socket and must be in place when
  // the address is claimed. Each step runs only if those before it succeeded, so the first error
  // is the one returned.
  if (!error) error = allow_rebinding_after_restart(acceptor);
  if (!error) acceptor.bind(address, error);
  if (!error) acceptor.listen(128, error);
  if (error) return std::unexpected(error);
  return acceptor;
}

asio::awaitable<void> accept_connections(std::shared_ptr<UsbIpService> service, tcp::acceptor acceptor,
                                         std::vector<asio::any_io_executor> connection_executors,
                                         std::chrono::steady_clock::duration idle_timeout) {
  if (connection_executors.empty()) connection_executors.push_back(acceptor.get_executor());
  WorkerDealer dealer(connection_executors.size());
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    bool exhausted = false;
    // No failure of one connection's setup (out of memory, most likely) may end the listener.
    try {
      auto [error, socket, executor] = co_await accept_dealt(acceptor, dealer, connection_executors);
      if (error == asio::error::operation_aborted) co_return;  // the listener was closed
      if (error) {
        if (console_log::log_enabled(console_log::LogLevel::Warn)) {
          log_warn(target, "Got error {}", render(IoError::from_os(error)));
        }
        exhausted = is_resource_exhaustion(error);
      } else {
        start_connection(service, std::move(socket), executor, idle_timeout);
      }
    } catch (...) {
      log_accept_failure(std::current_exception());
      exhausted = true;
    }
    if (exhausted) {
      pause.expires_after(accept_exhausted_pause);
      co_await pause.async_wait(as_result);
    }
  }
}

asio::awaitable<std::error_code> serve(std::shared_ptr<UsbIpService> service, tcp::endpoint address,
                                       std::vector<asio::any_io_executor> connection_executors,
                                       BindRetry bind_retry,
                                       std::function<void(const tcp::endpoint&)> listening) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto acceptor = bind_listener(executor, address);
  asio::steady_timer pause(executor);
  for (int attempt = 1;
       !acceptor && acceptor.error() == asio::error::address_in_use && attempt <= bind_retry.attempts;
       ++attempt) {
    console_log::log_info(target, "Port {} is in use: trying again in {:g} s ({} of {})", address.port(),
             std::chrono::duration<double>(bind_retry.interval).count(), attempt, bind_retry.attempts);
    pause.expires_after(bind_retry.interval);
    co_await pause.async_wait(as_result);
    acceptor = bind_listener(executor, address);
  }
  if (!acceptor) co_return acceptor.error();
  if (listening) {
    std::error_code ignored;
    listening(acceptor->local_endpoint(ignored));
  }
  co_await accept_connections(std::move(service), std::move(*acceptor), std::move(connection_executors));
  co_return std::error_code{};  // the listener was closed
}

}  // namespace device_service
