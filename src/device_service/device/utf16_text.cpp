/*
 * Decodes one character at a time from the front of the text; the first invalid one discards
 * everything converted so far.
 */
#include "device_service/device/utf16_text.hpp"

#include "console_log/utf8.hpp"

namespace device_service {

std::expected<std::u16string, std::string> utf8_to_utf16(std::string_view text) {
  std::u16string units;
  // Enough for any text: no character takes more UTF-16 units than UTF-8 bytes.
  units.reserve(text.size());
  while (!text.empty()) {
    const auto character = console_log::decode_utf8_character(text);
    if (!character) return std::unexpected(std::string("text is not valid UTF-8"));
    const char32_t code_point = character->code_point;
    // U+1F600 leaves offset 0xF600, which gives the pair 0xD83D, 0xDE00.
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code_point));
    }
    text.remove_prefix(character->length);
  }
  return units;
}

}  // namespace device_service
