#include "device_service/protocol/request_buffer.hpp"

#include <algorithm>

namespace device_service {

RequestBuffer::RequestBuffer(std::size_t read_size) : read_size_(std::max<std::size_t>(read_size, 1)) {}

std::span<const std::uint8_t> RequestBuffer::pending() const {
  return std::span<const std::uint8_t>(storage_).subspan(begin_, end_ - begin_);
}

void RequestBuffer::consume(std::size_t count) {
  begin_ += std::min(count, end_ - begin_);
  if (storage_.capacity() > kept_capacity) {
    Bytes rest(storage_.begin() + static_cast<std::ptrdiff_t>(begin_),
               storage_.begin() + static_cast<std::ptrdiff_t>(end_));
    storage_.swap(rest);
    begin_ = 0;
    end_ = storage_.size();
    return;
  }
  if (begin_ < end_) return;
  begin_ = end_ = 0;
}

std::span<std::uint8_t> RequestBuffer::prepare() {
  // Consumed bytes are dropped only when more are needed, so a burst of requests that arrived
  // together is served without moving the rest for each one.
  if (begin_ > 0) {
    std::copy(storage_.begin() + static_cast<std::ptrdiff_t>(begin_),
              storage_.begin() + static_cast<std::ptrdiff_t>(end_), storage_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  room_ = std::clamp(end_, std::min(initial_read_size, read_size_), read_size_);
  if (storage_.size() < end_ + room_) storage_.resize(end_ + room_);
  return std::span<std::uint8_t>(storage_).subspan(end_, room_);
}

void RequestBuffer::commit(std::size_t count) {
  end_ += std::min(count, room_);
  room_ = 0;
}

}  // namespace device_service
