#include "keys/us_layout.hpp"

#include <array>
#include <cstdint>

#include "keys/layout_text.hpp"

namespace keys {

using device_service::KeyboardReport;

namespace {

struct LayoutKey {
  std::uint8_t usage = 0;
  bool shifted = false;
};

// The blank (0x20) to the slash (0x2F), in order.
constexpr std::array<LayoutKey, 16> punctuation_keys{{
    {0x2C, false},  // ' '
    {0x1E, true},   // !
    {0x34, true},   // "
    {0x20, true},   // #
    {0x21, true},   // $
    {0x22, true},   // %
    {0x24, true},   // &
    {0x34, false},  // '
    {0x26, true},   // (
    {0x27, true},   // )
    {0x25, true},   // *
    {0x2E, true},   // +
    {0x36, false},  // ,
    {0x2D, false},  // -
    {0x37, false},  // .
    {0x38, false},  // /
}};

// The rest of printable ASCII that is neither a letter nor the digits 1 to 9, and Enter and Tab.
constexpr std::array<std::pair<char, LayoutKey>, 20> other_keys{{
    {':', {0x33, true}},  {';', {0x33, false}}, {'<', {0x36, true}},  {'=', {0x2E, false}},
    {'>', {0x37, true}},  {'?', {0x38, true}},  {'@', {0x1F, true}},  {'[', {0x2F, false}},
    {'\\', {0x31, false}}, {']', {0x30, false}}, {'^', {0x23, true}},  {'_', {0x2D, true}},
    {'`', {0x35, false}}, {'{', {0x2F, true}},  {'|', {0x31, true}},  {'}', {0x30, true}},
    {'~', {0x35, true}},  {'\n', {0x28, false}}, {'\t', {0x2B, false}}, {'0', {0x27, false}},
}};

std::optional<LayoutKey> layout_key(char c) {
  if (c >= 'a' && c <= 'z') return LayoutKey{std::uint8_t(0x04 + (c - 'a')), false};
  if (c >= 'A' && c <= 'Z') return LayoutKey{std::uint8_t(0x04 + (c - 'A')), true};
  if (c >= '1' && c <= '9') return LayoutKey{std::uint8_t(0x1E + (c - '1')), false};
  if (c >= ' ' && c <= '/') return punctuation_keys[static_cast<std::size_t>(c - ' ')];
  for (const auto& [character, key] : other_keys) {
    if (character == c) return key;
  }
  return std::nullopt;
}

}  // namespace

std::optional<KeyboardReport> us_key(char character) {
  const auto key = layout_key(character);
  if (!key) return std::nullopt;
  return stroke_report({key->usage, key->shifted ? left_shift_bit : std::uint8_t{0}});
}

const Layout& us_layout() {
  static const Layout layout = [] {
    std::vector<CharacterKeys> characters;
    for (char c = ' '; c <= '~'; ++c) {
      const auto key = layout_key(c);
      characters.push_back(
          {static_cast<char32_t>(c), {key->usage, key->shifted ? left_shift_bit : std::uint8_t{0}}, std::nullopt});
    }
    return Layout("us", std::move(characters));
  }();
  return layout;
}

}  // namespace keys
