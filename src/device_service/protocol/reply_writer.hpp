#pragma once

// Hands a whole reply to the stream in one write-all: a reply never leaves in pieces.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <expected>
#include <span>
#include <system_error>

#include "device_service/protocol/byte_order.hpp"
#include "device_service/protocol/messages.hpp"
#include "device_service/protocol/reply_encoder.hpp"

namespace device_service {

// Waits until every byte has been handed to the stream; the error is the stream's own. On a
// stream in non-blocking mode the reply is first handed over directly: a small reply almost always
// fits the socket's send buffer whole, and a write that needs no asynchronous operation spares the
// scheduler a completion to post, and another worker thread a wake-up, for every request. What
// does not fit follows by an asynchronous write.
template <typename AsyncWriteStream>
asio::awaitable<std::expected<void, std::error_code>> write_reply(AsyncWriteStream& stream,
                                                                  std::span<const std::uint8_t> encoded) {
  std::size_t written = 0;
  if constexpr (requires { stream.non_blocking(); }) {
    if (stream.non_blocking()) {
      std::error_code error;
      written = stream.write_some(asio::buffer(encoded.data(), encoded.size()), error);
      if (error && error != asio::error::would_block && error != asio::error::try_again) {
        co_return std::unexpected(error);
      }
      if (written == encoded.size()) co_return std::expected<void, std::error_code>{};
    }
  }
  const std::span<const std::uint8_t> rest = encoded.subspan(written);
  auto [error, count] = co_await asio::async_write(stream, asio::buffer(rest.data(), rest.size()),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(error);
  co_return std::expected<void, std::error_code>{};
}

template <typename AsyncWriteStream>
asio::awaitable<std::expected<void, std::error_code>> write_reply(AsyncWriteStream& stream,
                                                                  const UsbIpReply& reply) {
  const Bytes encoded = encode_reply(reply);
  co_return co_await write_reply(stream, std::span<const std::uint8_t>(encoded));
}

}  // namespace device_service
