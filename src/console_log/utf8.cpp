/*
 * Decodes UTF-8 one character at a time; validation is repeated decoding until the text is used up
 * or a character is refused.
 */
#include "console_log/utf8.hpp"

namespace console_log {

std::optional<Utf8Character> decode_utf8_character(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return Utf8Character{lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  // The smallest code point that needs this length. The bytes C0 80 decode to 0, which is below
  // 0x80, so they are refused as overlong.
  char32_t lowest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
    lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
    lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
    lowest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = code_point << 6 | (next & 0x3F);
  }
  if (code_point < lowest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Character{code_point, length};
}

bool is_valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto character = decode_utf8_character(text);
    if (!character) return false;
    // The length is at least 1, so the loop ends.
    text.remove_prefix(character->length);
  }
  return true;
}

}  // namespace console_log
