#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace device_service {

// Converts UTF-8 to UTF-16, characters beyond U+FFFF as surrogate pairs. Overlong forms,
// encoded surrogates and values beyond U+10FFFF are refused like any other invalid byte.
[[nodiscard]] std::expected<std::u16string, std::string> utf8_to_utf16(std::string_view text);

}  // namespace device_service
