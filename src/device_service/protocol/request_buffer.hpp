#pragma once

// The bytes a connection has received but not yet turned into requests. It grows only as bytes
// arrive, by at most one read at a time, so a size announced in a request never turns into an
// allocation before the bytes behind it are there.

#include <cstddef>
#include <cstdint>
#include <span>

#include "device_service/protocol/byte_order.hpp"

namespace device_service {

class RequestBuffer {
 public:
  // The room a read starts with: a burst of a dozen transfers fits, and ten thousand idle
  // connections hold a few megabytes between them, not hundreds.
  static constexpr std::size_t initial_read_size = 512;
  // The most one read takes. A request larger than the room (an OUT transfer with data) gets room
  // as large as what has already arrived of it, so its buffer doubles per read up to this.
  static constexpr std::size_t default_read_size = 64 * 1024;
  // What a stream of small requests can need: a read's worth of them pending and a read's room.
  // A buffer grown past it for a large OUT transfer gives the memory back once that transfer is
  // consumed, keeping only what arrived behind it, so no connection holds megabytes after one.
  static constexpr std::size_t kept_capacity = 2 * default_read_size;

  explicit RequestBuffer(std::size_t read_size = default_read_size);

  // Received and not yet consumed.
  [[nodiscard]] std::span<const std::uint8_t> pending() const;
  void consume(std::size_t count);

  // Room for the next read: from initial_read_size up to read_size bytes; commit says how many arrived.
  [[nodiscard]] std::span<std::uint8_t> prepare();
  void commit(std::size_t count);

  [[nodiscard]] std::size_t capacity() const { return storage_.capacity(); }

 private:
  std::size_t read_size_;
  std::size_t room_ = 0;   // what the last prepare offered
  Bytes storage_;          // grows only when a read needs room, and is zeroed only then
  std::size_t begin_ = 0;  // storage_ before this offset is consumed
  std::size_t end_ = 0;    // storage_ from this offset on holds nothing received
};

}  // namespace device_service
