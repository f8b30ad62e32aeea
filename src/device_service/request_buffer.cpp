#include "device_service/request_buffer.hpp"

#include <algorithm>

namespace device_service {

RequestBuffer::RequestBuffer(std::size_t read_size) : read_size_(std::max<std::size_t>(read_size, 1)) {}

std::span<const std::uint8_t> RequestBuffer::pending() const {
  return std::span<const std::uint8_t>(bytes_).subspan(begin_);
}

void RequestBuffer::consume(std::size_t count) {
  begin_ += std::min(count, bytes_.size() - begin_);
  if (begin_ < bytes_.size()) return;
  begin_ = 0;
  bytes_.clear();
  if (bytes_.capacity() > kept_capacity) Bytes{}.swap(bytes_);
}

std::span<std::uint8_t> RequestBuffer::prepare() {
  // Consumed bytes are dropped only when more are needed, so a burst of requests that arrived
  // together is served without moving the rest for each one.
  if (begin_ > 0) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  const std::size_t filled = bytes_.size();
  bytes_.resize(filled + read_size_);
  return std::span<std::uint8_t>(bytes_).subspan(filled);
}

void RequestBuffer::commit(std::size_t count) {
  // prepare() left read_size_ bytes of room at the end; keep the ones that were filled.
  bytes_.resize(bytes_.size() - read_size_ + std::min(count, read_size_));
}

}  // namespace device_service
