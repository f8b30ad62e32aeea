#pragma once

// Text as a keyboard with the US layout types it: one report per character, Shift pressed where
// the layout needs it.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "device_service/keyboard/keyboard_report.hpp"
#include "keys/key_names.hpp"

namespace keys {

// The report that types one printable ASCII character, Enter ('\n') or Tab ('\t'); none for any
// other character.
[[nodiscard]] std::optional<device_service::KeyboardReport> us_key(char character);

// Printable ASCII with the escapes \n (Enter), \t (Tab) and \\ (a backslash); a backslash before
// anything else, and every other character, is refused where it stands.
[[nodiscard]] std::expected<std::vector<device_service::KeyboardReport>, Refusal> us_text(
    std::string_view text);

}  // namespace keys
