#pragma once

// Byte strings written as hex in a test, next to the table row they belong to: "12 01 00"_hex.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "device_service/protocol/byte_order.hpp"

namespace device_service::test_support {

// Pairs of hex digits, in groups of any even length; blanks and line breaks only between pairs,
// so a digit lost from a pair throws instead of shifting every byte after it.
inline Bytes hex_bytes(std::string_view text) {
  const auto digit = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  const auto blank = [](char c) { return c == ' ' || c == '\n'; };
  Bytes bytes;
  while (!text.empty()) {
    if (blank(text.front())) {
      text.remove_prefix(1);
      continue;
    }
    if (text.size() < 2 || blank(text[1])) throw std::invalid_argument("odd number of hex digits");
    bytes.push_back(static_cast<std::uint8_t>(digit(text[0]) << 4 | digit(text[1])));
    text.remove_prefix(2);
  }
  return bytes;
}

inline Bytes operator""_hex(const char* text, std::size_t size) {
  return hex_bytes({text, size});
}

}  // namespace device_service::test_support
