#pragma once

// Text as a keyboard with a given layout types it: each character as its key with the modifiers of
// its level, or as a dead key and then the key it composes with.

#include <expected>
#include <string_view>
#include <vector>

#include "device_service/keyboard/keyboard_report.hpp"
#include "keys/key_names.hpp"
#include "keys/layout.hpp"

namespace keys {

// The report that presses one stroke.
[[nodiscard]] device_service::KeyboardReport stroke_report(const KeyStroke& stroke);

// UTF-8 text with the escapes \n (Enter), \t (Tab) and \\ (a backslash). A backslash before
// anything else, a character the layout cannot type, or bytes that are not UTF-8 are refused where
// they stand, and nothing of the text is typed.
[[nodiscard]] std::expected<std::vector<device_service::KeyboardReport>, Refusal> text_keys(
    const Layout& layout, std::string_view text);

}  // namespace keys
