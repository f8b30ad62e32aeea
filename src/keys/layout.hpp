#pragma once

// A keyboard layout as the host applies it: for each character it types, the key to press and the
// modifiers its level needs, or a dead key and then the key it composes with. Built once per layout
// and shared, read-only, by every connection that types through it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keys {

inline constexpr std::uint8_t left_shift_bit = 0x02;
inline constexpr std::uint8_t right_alt_bit = 0x40;  // AltGr on the layouts that have one

// One key pressed with modifiers held, then released.
struct KeyStroke {
  std::uint8_t usage = 0;          // HID usage on the keyboard page, 0x04 to 0x65
  std::uint8_t modifier_bits = 0;  // as in a report's modifier byte

  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// How one character is typed: its key, or a dead key followed by the key it composes with.
struct CharacterKeys {
  char32_t character = 0;
  KeyStroke first;
  std::optional<KeyStroke> then;

  friend bool operator==(const CharacterKeys&, const CharacterKeys&) = default;
};

class Layout {
 public:
  // `characters` holds each character once; the order does not matter.
  Layout(std::string name, std::vector<CharacterKeys> characters);

  // The name it was asked for: "us", "de", "ch:fr".
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const CharacterKeys* find(char32_t character) const noexcept;
  // Sorted by character.
  [[nodiscard]] std::span<const CharacterKeys> characters() const noexcept { return characters_; }

 private:
  std::string name_;
  std::vector<CharacterKeys> characters_;
};

// How a layout's name reads in an answer: "the US layout", "the layout de:nodeadkeys".
[[nodiscard]] std::string layout_phrase(std::string_view name);

}  // namespace keys
