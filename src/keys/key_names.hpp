#pragma once

// The names of the keys a chord is written with: the modifiers, and every key the keyboard's report
// descriptor can carry (usages 0x04 to 0x65).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "device_service/keyboard/keyboard_report.hpp"
#include "keys/layout.hpp"
#include "keys/us_layout.hpp"

namespace keys {

// Why a text was refused, and where: the offset in the text of what was refused.
struct Refusal {
  std::size_t offset = 0;
  std::string text;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// A report holds six keys besides the modifiers.
inline constexpr std::size_t keys_per_chord = 6;

// One chord: key names joined by '+', as "ctrl+alt+delete" or "shift+a"; names are not
// case-sensitive. A key named twice is pressed once. Names are positions on a US keyboard, but on
// any other layout a name that is one character names the key that types it there, with the
// modifiers of its level ("z" on a German layout is the key a US keyboard has Y on).
[[nodiscard]] std::expected<device_service::KeyboardReport, Refusal> parse_chord(
    std::string_view chord, const Layout& layout = us_layout());

// Chords separated by blanks, each pressed and released in turn.
[[nodiscard]] std::expected<std::vector<device_service::KeyboardReport>, Refusal> parse_chords(
    std::string_view chords, const Layout& layout = us_layout());

}  // namespace keys
