#include "device_service/device/utf16_text.hpp"

#include <cstdint>

namespace device_service {

namespace {

constexpr std::string_view invalid_utf8 = "text is not valid UTF-8";

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

std::expected<std::u16string, std::string> utf8_to_utf16(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t count = 0;
    char32_t code_point = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
      count = 1;
      code_point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      count = 2;
      code_point = lead & 0x1F;
      lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      count = 3;
      code_point = lead & 0x0F;
      lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      count = 4;
      code_point = lead & 0x07;
      lowest = 0x10000;
    } else {
      return std::unexpected(std::string(invalid_utf8));
    }
    if (text.size() - i < count) return std::unexpected(std::string(invalid_utf8));
    for (std::size_t k = 1; k < count; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (!is_continuation(byte)) return std::unexpected(std::string(invalid_utf8));
      code_point = code_point << 6 | (byte & 0x3F);
    }
    if (code_point < lowest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return std::unexpected(std::string(invalid_utf8));
    }
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code_point));
    }
    i += count;
  }
  return units;
}

}  // namespace device_service
