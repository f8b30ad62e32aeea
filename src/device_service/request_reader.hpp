#pragma once

// Reads USB/IP requests from one connection's byte stream. The reader keeps whatever arrived
// behind the current request for the next call, so requests sent together are each returned, in
// order, and a request usually costs one read.
//
// A socket can be read readiness first: once a read has emptied it, the reader waits for it to
// turn readable and then reads what is there without blocking. A client that asks in lockstep has
// sent nothing yet when its reply leaves, so the read an asynchronous read makes at once would
// find nothing. Queuing the wait costs a re-arm of the socket in the reactor in its place, except
// behind a held poll's wait, which is already armed: there the read is saved outright.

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
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "console_log/log.hpp"
#include "device_service/body_budget.hpp"
#include "device_service/io_error.hpp"
#include "device_service/log_targets.hpp"
#include "device_service/messages.hpp"
#include "device_service/request_buffer.hpp"
#include "device_service/request_parser.hpp"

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
                         BodyBudget& budget = BodyBudget::process())
      : stream_(stream), buffer_(read_size), body_(budget) {}

  [[nodiscard]] AsyncReadStream& stream() { return stream_; }
  [[nodiscard]] RequestBuffer& buffer() { return buffer_; }
  [[nodiscard]] const RequestBuffer& buffer() const { return buffer_; }
  [[nodiscard]] BodyReservation& body() { return body_; }

  // Reads readiness first from now on; the stream must be in non-blocking mode. A wait never
  // misses bytes that came before it: Asio re-arms the socket's readiness when a wait is queued on
  // a socket nothing else waits on, and a wait queued behind another one completes with it.
  void wait_before_reading()
    requires ReadinessStream<AsyncReadStream>
  {
    waits_first_ = true;
  }
  [[nodiscard]] bool waits_first() const { return waits_first_; }

  // Whether the stream's last read emptied it, so the next one must wait for it to turn readable.
  [[nodiscard]] bool drained() const { return drained_; }
  void set_drained(bool drained) { drained_ = drained; }
  // Called when the connection knows bytes may have come while it waited for something else (a
  // held poll that saw the socket turn readable, a slow write): the next read looks before it
  // waits, sparing a round through the reactor.
  void may_be_readable() { drained_ = false; }

 private:
  AsyncReadStream& stream_;
  RequestBuffer buffer_;
  BodyReservation body_;
  bool waits_first_ = false;
  bool drained_ = false;
};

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
  for (;;) {
    if (!announced) {
      if (const auto code = request_code(buffer.pending())) {
        console_log::log_trace(messages_log_target, "Received command: 0x{:02X} ({}), parsing...", *code,
                               request_code_name(*code));
        announced = true;
      }
    }
    ParseResult result = parse_request(buffer.pending());
    if (auto* parsed = std::get_if<ParsedRequest>(&result)) {
      buffer.consume(parsed->consumed);
      co_return std::move(parsed->request);
    }
    if (auto* error = std::get_if<IoError>(&result)) co_return std::unexpected(std::move(*error));
    if (body.held() == 0) {
      if (const std::size_t size = announced_body_size(buffer.pending()); size > 0 && !body.hold(size)) {
        co_return std::unexpected(over_budget(size, body.budget()));
      }
    }

    const std::span<std::uint8_t> room = buffer.prepare();
    std::error_code error;
    std::size_t count = 0;
    if constexpr (ReadinessStream<AsyncReadStream>) {
      if (reader.waits_first()) {
        if (reader.drained()) {
          std::tie(error) = co_await reader.stream().async_wait(asio::socket_base::wait_read, as_tuple_awaitable);
          if (error) co_return std::unexpected(IoError::from_os(error));
        }
        count = reader.stream().read_some(asio::buffer(room.data(), room.size()), error);
        // A read that did not fill the room took everything there was.
        const bool nothing_there = error == asio::error::would_block || error == asio::error::try_again;
        reader.set_drained(nothing_there || (!error && count < room.size()));
        buffer.commit(count);
        if (nothing_there) continue;
      }
    }
    if (!reader.waits_first()) {
      std::tie(error, count) =
          co_await reader.stream().async_read_some(asio::buffer(room.data(), room.size()), as_tuple_awaitable);
      buffer.commit(count);
    }
    if (error == asio::error::eof) co_return std::unexpected(IoError::end_of_stream(error));
    if (error) co_return std::unexpected(IoError::from_os(error));
  }
}

}  // namespace device_service
