#pragma once

// Reads USB/IP requests from one connection's byte stream. The reader keeps whatever arrived
// behind the current request for the next call, so requests sent together are each returned, in
// order, and a request usually costs one read.
//
// A socket can also be read readiness first, for one read: the reader waits for it to turn
// readable, then reads what is there without blocking. Asio's asynchronous read tries the socket
// first and, when nothing is there, queues itself at no further cost, while a wait re-arms the
// socket in the reactor, one system call either way; but a wait queued behind another wait on the
// same socket (a held poll's) costs nothing, and then the read that would find nothing is saved.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "console_log/log.hpp"
#include "device_service/log_targets.hpp"
#include "device_service/protocol/body_budget.hpp"
#include "device_service/protocol/io_error.hpp"
#include "device_service/protocol/messages.hpp"
#include "device_service/protocol/request_buffer.hpp"
#include "device_service/protocol/request_parser.hpp"

namespace device_service {

inline constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// A stream that can be waited on until it is readable and read without blocking: a socket.
template <typename Stream>
concept ReadinessStream = requires(Stream& stream, asio::mutable_buffer room, std::error_code& error) {
  { stream.read_some(room, error) } -> std::convertible_to<std::size_t>;
  stream.async_wait(asio::socket_base::wait_read, as_tuple_awaitable);
  { stream.non_blocking() } -> std::convertible_to<bool>;
};

// One per connection, for as long as the connection is read. The stream and the budget must
// outlive it.
template <typename AsyncReadStream>
class RequestReader {
 public:
  explicit RequestReader(AsyncReadStream& stream, std::size_t read_size = RequestBuffer::default_read_size,
                         BodyBudget& budget = BodyBudget::process_wide())
      : stream_(stream), buffer_(read_size), body_(budget) {}

  [[nodiscard]] AsyncReadStream& stream() { return stream_; }
  [[nodiscard]] RequestBuffer& buffer() { return buffer_; }
  [[nodiscard]] const RequestBuffer& buffer() const { return buffer_; }
  [[nodiscard]] BodyReservation& body() { return body_; }

  // The next read waits for readiness first: worth it when a wait on the stream is already
  // queued. The stream must be in non-blocking mode. A wait never misses bytes that came before
  // it, as Asio re-arms the stream when nothing else waits on it.
  void wait_before_next_read() requires ReadinessStream<AsyncReadStream> { wait_first_ = true; }
  [[nodiscard]] bool take_wait_first() { return std::exchange(wait_first_, false); }

 private:
  AsyncReadStream& stream_;
  RequestBuffer buffer_;
  BodyReservation body_;
  bool wait_first_ = false;
};

// Reads what the stream holds without waiting. False when it holds nothing: a readiness can come
// for bytes that a read has taken since. An error or the end of the stream is for the next
// read_request to meet. The stream must be in non-blocking mode.
template <ReadinessStream AsyncReadStream>
bool take_available(RequestReader<AsyncReadStream>& reader) {
  const std::span<std::uint8_t> room = reader.buffer().prepare();
  std::error_code error;
  const std::size_t count = reader.stream().read_some(asio::buffer(room.data(), room.size()), error);
  reader.buffer().commit(count);
  return error != asio::error::would_block && error != asio::error::try_again;
}

// Waits until one whole request is in. The end of the stream, before or inside a request, is an
// error of kind end_of_stream; after any error the reader is not used again.
// A request whose body has not all arrived holds the body's size of the reader's budget until the
// next call; one that does not fit is refused, with a warning.
template <typename AsyncReadStream>
asio::awaitable<std::expected<UsbIpRequest, IoError>> read_request(RequestReader<AsyncReadStream>& reader) {
  RequestBuffer& buffer = reader.buffer();
  BodyReservation& body = reader.body();
  body.release();  // the previous request has been answered by now
  bool announced = false;
  const auto announce = [&announced](std::optional<std::uint16_t> code) {
    if (announced || !code) return;
    console_log::log_trace(messages_log_target, "Received command: 0x{:02X} ({}), parsing...", *code,
                           request_code_name(*code));
    announced = true;
  };
  for (;;) {
    ParseResult result = parse_request(buffer.pending());
    if (auto* parsed = std::get_if<ParsedRequest>(&result)) {
      announce(request_code(parsed->request));
      buffer.consume(parsed->consumed);
      co_return std::move(parsed->request);
    }
    if (auto* refused = std::get_if<RefusedRequest>(&result)) {
      announce(refused->code);
      co_return std::unexpected(std::move(refused->error));
    }
    const NeedMoreBytes& need = std::get<NeedMoreBytes>(result);
    announce(need.code);
    if (body.held() == 0 && need.body_size > 0 && !body.hold(need.body_size)) {
      co_return std::unexpected(over_budget(need.body_size, body.budget()));
    }

    const std::span<std::uint8_t> room = buffer.prepare();
    std::error_code error;
    std::size_t count = 0;
    bool read = false;
    if constexpr (ReadinessStream<AsyncReadStream>) {
      if (reader.take_wait_first()) {
        std::tie(error) =
            co_await reader.stream().async_wait(asio::socket_base::wait_read, as_tuple_awaitable);
        if (error) co_return std::unexpected(IoError::from_os(error));
        count = reader.stream().read_some(asio::buffer(room.data(), room.size()), error);
        // Readiness without bytes (rare) leaves the read to the asynchronous path.
        read = error != asio::error::would_block && error != asio::error::try_again;
      }
    }
    if (!read) {
      std::tie(error, count) = co_await reader.stream().async_read_some(
          asio::buffer(room.data(), room.size()), as_tuple_awaitable);
    }
    buffer.commit(count);
    if (error == asio::error::eof) co_return std::unexpected(IoError::end_of_stream(error));
    if (error) co_return std::unexpected(IoError::from_os(error));
  }
}

}  // namespace device_service
