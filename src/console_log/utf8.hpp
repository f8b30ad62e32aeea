#pragma once

// Decoding UTF-8: the one place that says which byte sequences are Unicode text.

#include <cstddef>
#include <optional>
#include <string_view>

namespace console_log {

struct Utf8Character {
  char32_t code_point;
  std::size_t length;  // in bytes, 1 to 4
};

// The character that `text` begins with, or nullopt when `text` is empty or does not begin with a
// Unicode scalar value in its shortest form: overlong forms, encoded surrogates and values beyond
// U+10FFFF are refused like any other invalid byte.
[[nodiscard]] std::optional<Utf8Character> decode_utf8_character(std::string_view text) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace console_log
