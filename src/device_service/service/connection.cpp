#include "device_service/service/connection.hpp"

#include <fmt/format.h>

#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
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

// The host at the other end; both empty when the socket cannot tell.
PeerAddress peer_of(const tcp::socket& socket) {
  std::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return {};
  const asio::ip::address address = peer.address();
  if (address.is_v4()) return {fmt::format("{}:{}", address.to_string(), peer.port()), address.to_v4().to_uint()};
  // A listener on an IPv6 socket sees IPv4 hosts at mapped addresses; the host list names them as IPv4.
  const asio::ip::address_v6 v6 = address.to_v6();
  std::optional<std::uint32_t> ipv4;
  if (v6.is_v4_mapped()) ipv4 = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint();
  return {fmt::format("[{}]:{}", v6.to_string(), peer.port()), ipv4};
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

// What a connection keeps of the memory its replies were encoded in, for the next: room for a list
// of the devices a session keeps the records of, and for many completions.
constexpr std::size_t kept_reply_bytes = 16 * 1024;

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
  // A long device list is not kept: idle connections that listed a lab of keyboards once would
  // each hold hundreds of kilobytes.
  if (encoded.capacity() > kept_reply_bytes) Bytes().swap(encoded);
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

// One coroutine frame for the whole connection: each idle connection costs what it holds here.
asio::awaitable<void> serve_connection(std::shared_ptr<UsbIpService> service, tcp::socket socket,
                                       std::chrono::steady_clock::duration idle_timeout) {
  std::expected<void, IoError> result;
  std::exception_ptr escaped;
  try {
    // Ends with this block, however the connection ends: its timer is cancelled then.
    IdleWatch watch(std::move(socket), idle_timeout);
    tcp::socket& connection = watch.socket();
    Session session(std::move(service), peer_of(connection));
    // Replies are first written directly (see write_reply); asynchronous operations work as before.
    std::error_code ignored;
    connection.non_blocking(true, ignored);
    RequestReader reader(connection);
    // Made when the first poll is held: most connections never hold one.
    std::unique_ptr<PollWait> poll_wait;
    // Memory the replies are built in, kept from one request to the next.
    Replies replies;
    Bytes encoded;
    for (;;) {
      // While polls are held the connection waits for the device as well as the host; bytes
      // already read are the host speaking, and are answered first.
      bool woken = false;
      if (const auto wake = session.poll_wake(); wake && reader.buffer().pending().empty()) {
        if (!poll_wait) poll_wait = std::make_unique<PollWait>(connection);
        co_await poll_wait->wait(*wake->signal, wake->seen, wake->deadline);
        woken = !poll_wait->host_spoke();
        // A read that waited for the host would leave the polls unwatched: hold on unless the
        // host's bytes are there.
        if (!woken && !take_available(reader)) continue;
      }
      if (woken) {
        session.wake(std::chrono::steady_clock::now(), replies);
      } else {
        auto request = co_await read_request(reader);
        if (!request) {
          session.end();
          if (request.error().kind != IoErrorKind::end_of_stream) {
            result = std::unexpected(std::move(request.error()));
          } else {
            log_info(target, "Remote closed the connection");
          }
          break;
        }
        session.handle(*request, replies);
      }
      if (auto sent = co_await send(connection, session, replies, encoded); !sent) {
        session.end();
        result = std::unexpected(std::move(sent.error()));
        break;
      }
      if (!woken) {
        watch.activity().request_completed(session.holds_device());
      } else if (session.held_polls() == 0 && poll_wait->socket_wait_in_place()) {
        // The hold's socket wait is still in place, and the next read waits behind it.
        reader.wait_before_next_read();
      }
    }
    if (watch.closed_idle()) result = std::unexpected(IoError::timed_out(idle_message(idle_timeout)));
  } catch (...) {
    // Logged as the connection's end; the device went back as the connection's frame unwound.
    escaped = std::current_exception();
  }
  log_connection_end(result, escaped);
}

}  // namespace device_service
