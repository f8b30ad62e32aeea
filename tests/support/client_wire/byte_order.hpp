#pragma once

// The client's own byte order: every USB/IP integer is big-endian. Written apart from the
// server's helpers, so that a slip in one is not repeated in the other.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace client_wire {

using Bytes = std::vector<std::uint8_t>;

// Appends the field most significant byte first.
template <std::unsigned_integral Field>
void put_be(Bytes& out, Field value) {
  for (std::size_t byte = sizeof(Field); byte-- > 0;)
    out.push_back(static_cast<std::uint8_t>(value >> 8 * byte));
}

// The field at `offset`; the caller has checked that the bytes reach that far.
template <std::unsigned_integral Field>
[[nodiscard]] Field be_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  Field value = 0;
  for (std::size_t byte = 0; byte < sizeof(Field); ++byte)
    value = static_cast<Field>(value << 8 | bytes[offset + byte]);
  return value;
}

}  // namespace client_wire
