#include "device_service/service/connection_service.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "console_log/log.hpp"
#include "device_service/log_targets.hpp"
#include "device_service/protocol/messages.hpp"
#include "device_service/protocol/reply_encoder.hpp"
#include "device_service/protocol/reply_writer.hpp"
#include "device_service/protocol/request_reader.hpp"
#include "device_service/service/accept_errors.hpp"
#include "device_service/service/idle_watch.hpp"
#include "device_service/service/poll_wait.hpp"
#include "device_service/service/session.hpp"
#include "device_service/service/socket_options.hpp"

namespace device_service {

using asio::ip::tcp;
using console_log::log_info;
using console_log::log_trace;
using console_log::log_warn;

constexpr auto target = service_log_target;

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Resource exhaustion does not clear up by retrying at once: the listener waits this long.
constexpr std::chrono::milliseconds accept_exhausted_pause{100};

// Chosen by the reply's type, so the messages cannot slip if the reply's alternatives are reordered.
std::string_view sent_message(const OpRepDevlist&) {
  return "Sent OP_REP_DEVLIST";
}
std::string_view sent_message(const OpRepImport&) {
  return "Sent OP_REP_IMPORT";
}
std::string_view sent_message(const UsbIpRetSubmit&) {
  return "Sent USBIP_RET_SUBMIT";
}
std::string_view sent_message(const UsbIpRetUnlink&) {
  return "Sent USBIP_RET_UNLINK";
}

std::string address_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string peer_text(const tcp::socket& socket) {
  std::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return fmt::format("Err({})", render(IoError::from_os(error)));
  return fmt::format("Ok({})", address_text(peer));
}

IoError escaped_exception(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return IoError::other(fmt::format("unexpected exception: {}", error.what()));
  } catch (...) {
    return IoError::other("unexpected exception of an unknown type");
  }
}

std::string idle_message(std::chrono::steady_clock::duration idle_timeout) {
  return fmt::format("no request completed within {:g} s",
                     std::chrono::duration<double>(idle_timeout).count());
}

// Runs where an exception was caught, so it may not throw; the text is built only when shown.
void log_connection_end(const std::expected<void, IoError>& result,
                        const std::exception_ptr& escaped) noexcept {
  if (!console_log::log_enabled(console_log::LogLevel::Info)) return;
  try {
    if (escaped) {
      log_info(target, "Handler ended with Err({})", render(escaped_exception(escaped)));
    } else if (result) {
      log_info(target, "Handler ended with Ok(())");
    } else {
      log_info(target, "Handler ended with Err({})", render(result.error()));
    }
  } catch (...) {
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<UsbIpService> service, tcp::socket socket,
                                     std::chrono::steady_clock::duration idle_timeout) {
  std::expected<void, IoError> result;
  std::exception_ptr escaped;
  try {
    IdleWatch watch(socket, idle_timeout);
    result = co_await handle_connection(std::move(service), socket, watch.activity());
    if (watch.closed_idle()) result = std::unexpected(IoError::timed_out(idle_message(idle_timeout)));
  } catch (...) {
    // Logged as the connection's end; the device went back as the connection's frame unwound.
    escaped = std::current_exception();
  }
  log_connection_end(result, escaped);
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
  if (console_log::log_enabled(console_log::LogLevel::Info)) {
    log_info(target, "Got connection from {}", peer_text(socket));
  }
  asio::co_spawn(executor, run_connection(std::move(service), std::move(socket), idle_timeout),
                 asio::detached);
}

// Runs where an exception was caught, so it may not throw.
void log_accept_failure(const std::exception_ptr& exception) noexcept {
  if (!console_log::log_enabled(console_log::LogLevel::Warn)) return;
  try {
    log_warn(target, "Got error {}", render(escaped_exception(exception)));
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<std::expected<void, IoError>> handle_connection(std::shared_ptr<UsbIpService> service,
                                                                tcp::socket& socket,
                                                                ConnectionActivity& activity) {
  std::error_code no_peer;
  const tcp::endpoint peer = socket.remote_endpoint(no_peer);
  Session session(std::move(service), no_peer ? std::string() : address_text(peer));
  // Replies are first written directly (see write_reply); asynchronous operations work as before.
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  RequestReader reader(socket);
  PollWait poll_wait(socket);
  // Memory every reply is built in, kept from one request to the next.
  Bytes encoded;
  for (;;) {
    auto request = co_await read_request(reader);
    if (!request) {
      session.end();
      if (request.error().kind != IoErrorKind::end_of_stream)
        co_return std::unexpected(std::move(request.error()));
      log_info(target, "Remote closed the connection");
      co_return std::expected<void, IoError>{};
    }
    Answer answer = session.handle(*request);
    if (const auto* poll = std::get_if<HeldPoll>(&answer)) {
      // Bytes already read behind the poll are the host speaking: the poll is not held.
      // A hold the host did not end leaves its socket wait in place, and the next read waits behind it.
      bool idle_period_passed = false;
      if (reader.buffer().pending().empty()) {
        const HoldEnd end = co_await poll_wait.wait(*poll->signal, poll->seen, poll->idle_period);
        if (end.socket_wait_left) reader.wait_before_next_read();
        idle_period_passed = end.idle_period_passed;
      }
      answer = session.complete(*poll, idle_period_passed);
    }
    UsbIpReply& reply = std::get<UsbIpReply>(answer);
    encode_reply(reply, encoded);
    session.recycle(reply);
    if (auto written = co_await write_reply(socket, std::span<const std::uint8_t>(encoded)); !written) {
      session.end();
      co_return std::unexpected(IoError::from_os(written.error()));
    }
    log_trace(target, "{}", std::visit([](const auto& kind) { return sent_message(kind); }, reply));
    activity.request_completed(session.holds_device());
  }
}

std::expected<tcp::acceptor, std::error_code> bind_listener(const asio::any_io_executor& executor,
                                                            const tcp::endpoint& address) {
  tcp::acceptor acceptor(executor);
  std::error_code error;
  acceptor.open(address.protocol(), error);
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
  std::size_t next = 0;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    bool exhausted = false;
    // No failure of one connection's setup (out of memory, most likely) may end the listener.
    try {
      const asio::any_io_executor& executor = connection_executors[next];
      auto [error, socket] = co_await acceptor.async_accept(executor, as_result);
      if (error == asio::error::operation_aborted) co_return;  // the listener was closed
      if (error) {
        if (console_log::log_enabled(console_log::LogLevel::Warn)) {
          log_warn(target, "Got error {}", render(IoError::from_os(error)));
        }
        exhausted = is_resource_exhaustion(error);
      } else {
        start_connection(service, std::move(socket), executor, idle_timeout);
        next = (next + 1) % connection_executors.size();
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
    log_info(target, "Port {} is in use: trying again in {:g} s ({} of {})", address.port(),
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
