#pragma once

// Byte strings for the message tests, written as hex next to the wire tables they come from.

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "device_service/protocol/byte_order.hpp"
#include "support/hex.hpp"

namespace device_service::testing {

using test_support::operator""_hex;

inline Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes zeros(std::size_t count) {
  return Bytes(count, 0);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace device_service::testing
