#include "device_service/service/connection.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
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
#include "device_service/service/idle_watch.hpp"
#include "device_service/service/poll_wait.hpp"
#include "device_service/service/session.hpp"

namespace device_service {

using asio::ip::tcp;
using console_log::log_info;
using console_log::log_trace;

namespace {

constexpr auto target = service_log_target;

// The host's address and port, for the service's observer; empty when the socket cannot tell.
std::string peer_address(const tcp::socket& socket) {
  std::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return {};
  if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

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

// Writes the replies in one write, in order, then hands their memory back; nothing when there are none.
asio::awaitable<std::expected<void, IoError>> send(tcp::socket& socket, Session& session, Replies& replies,
                                                   Bytes& encoded) {
  if (replies.empty()) co_return std::expected<void, IoError>{};
  encoded.clear();
  for (const UsbIpReply& reply : replies) append_reply(reply, encoded);
  if (auto written = co_await write_reply(socket, std::span<const std::uint8_t>(encoded)); !written) {
    replies.clear();
    co_return std::unexpected(IoError::from_os(written.error()));
  }
  for (UsbIpReply& reply : replies) {
    log_trace(target, "{}", std::visit([](const auto& kind) { return sent_message(kind); }, reply));
    session.recycle(reply);
  }
  replies.clear();
  co_return std::expected<void, IoError>{};
}

}  // namespace

IoError escaped_exception(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return IoError::other(fmt::format("unexpected exception: {}", error.what()));
  } catch (...) {
    return IoError::other("unexpected exception of an unknown type");
  }
}

asio::awaitable<std::expected<void, IoError>> handle_connection(std::shared_ptr<UsbIpService> service,
                                                                tcp::socket& socket,
                                                                ConnectionActivity& activity) {
  Session session(std::move(service), peer_address(socket));
  // Replies are first written directly (see write_reply); asynchronous operations work as before.
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  RequestReader reader(socket);
  PollWait poll_wait(socket);
  // Memory the replies are built in, kept from one request to the next.
  Replies replies;
  Bytes encoded;
  for (;;) {
    // While polls are held the connection waits for the device as well as the host; bytes already
    // read are the host speaking, and are answered first.
    if (const auto wake = session.poll_wake(); wake && reader.buffer().pending().empty()) {
      if (!co_await poll_wait.wait(*wake->signal, wake->seen, wake->deadline)) {
        session.wake(std::chrono::steady_clock::now(), replies);
        if (auto sent = co_await send(socket, session, replies, encoded); !sent) {
          session.end();
          co_return std::unexpected(std::move(sent.error()));
        }
        if (session.held_polls() > 0) continue;
        // The hold's socket wait is still in place, and the next read waits behind it.
        if (poll_wait.socket_wait_in_place()) reader.wait_before_next_read();
      }
    }
    auto request = co_await read_request(reader);
    if (!request) {
      session.end();
      if (request.error().kind != IoErrorKind::end_of_stream)
        co_return std::unexpected(std::move(request.error()));
      log_info(target, "Remote closed the connection");
      co_return std::expected<void, IoError>{};
    }
    session.handle(*request, replies);
    if (auto sent = co_await send(socket, session, replies, encoded); !sent) {
      session.end();
      co_return std::unexpected(std::move(sent.error()));
    }
    activity.request_completed(session.holds_device());
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<UsbIpService> service, tcp::socket socket,
                                       std::chrono::steady_clock::duration idle_timeout) {
  using asio::experimental::deferred;
  std::expected<void, IoError> result;
  std::exception_ptr escaped;
  try {
    ConnectionActivity activity;
    const auto executor = socket.get_executor();
    // Whichever ends first cancels the other; both end before the socket and the activity go.
    auto [order, connection_escaped, connection_result, watch_escaped] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, handle_connection(std::move(service), socket, activity), deferred),
            asio::co_spawn(executor, close_when_idle(socket, activity, idle_timeout), deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (connection_escaped) std::rethrow_exception(connection_escaped);
      result = std::move(connection_result);
    } else {
      if (watch_escaped) std::rethrow_exception(watch_escaped);
      result = std::unexpected(IoError::timed_out(idle_message(idle_timeout)));
    }
  } catch (...) {
    // Logged as the connection's end; the device went back as the connection's frame unwound.
    escaped = std::current_exception();
  }
  log_connection_end(result, escaped);
}

}  // namespace device_service
