#pragma once

// Hands a whole reply to the stream in one write-all: a reply never leaves in pieces.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <expected>
#include <span>
#include <system_error>

#include "device_service/byte_order.hpp"
#include "device_service/messages.hpp"
#include "device_service/reply_encoder.hpp"

namespace device_service {

// Waits until every byte has been handed to the stream; the error is the stream's own.
template <typename AsyncWriteStream>
asio::awaitable<std::expected<void, std::error_code>> write_reply(AsyncWriteStream& stream,
                                                                  std::span<const std::uint8_t> encoded) {
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(encoded.data(), encoded.size()),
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
