/*
 * Collects pressed keys and renders them as a keyboard report. press() merges modifiers into one
 * bit mask and lists other keys in the order pressed; report() gives that state as bytes,
 * keyboard_report() as a struct. Keys are only ever added, so a new chord starts from a new
 * KeyChordState.
 */
#include "main/key_chord.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tapwick {

namespace {

struct NamedKey {
  std::string_view name;
  KeyDescription key;
};

// A modifier's mask is 1 shifted left by its usage minus 0xE0: 0xE2 gives 0x04.
constexpr std::array key_table{
    NamedKey{"Grave Accent and Tilde", {0x35, std::nullopt}},
    NamedKey{"Left Alt", {0xE2, 0x04}},
};

}  // namespace

std::optional<KeyDescription> find_key(std::string_view name) {
  const auto row = std::ranges::find(key_table, name, &NamedKey::name);
  if (row == key_table.end()) return std::nullopt;
  return row->key;
}

void KeyChordState::press(const KeyDescription& key) {
  if (key.modifier_mask) {
    modifier_bits_ |= *key.modifier_mask;
    return;
  }
  const bool held = std::ranges::find(held_keys_, key.usage, &KeyDescription::usage) != held_keys_.end();
  // A rollover limit can lower the capacity of six but not raise it. A repeated key or one too
  // many is dropped without a sign.
  const bool full = held_keys_.size() >= held_keys_capacity ||
                    (rollover_limit_ && held_keys_.size() >= *rollover_limit_);
  if (!held && !full) held_keys_.push_back(key);
}

const std::vector<std::uint8_t>& KeyChordState::report() {
  report_.clear();
  report_.push_back(modifier_bits_);
  report_.push_back(0);
  for (const KeyDescription& key : held_keys_) report_.push_back(static_cast<std::uint8_t>(key.usage));
  // Two leading bytes plus one per slot: 8 without a limit, 6 with a limit of 4.
  const std::size_t minimum_size = rollover_limit_ ? *rollover_limit_ + 2 : 8;
  if (report_.size() < minimum_size) report_.resize(minimum_size, 0);
  return report_;
}

// press() holds no more keys than a keyboard report has slots.
static_assert(KeyChordState::held_keys_capacity == device_service::KeyboardReport{}.key_usages.size());

device_service::KeyboardReport KeyChordState::keyboard_report() const {
  device_service::KeyboardReport out{.modifier_bits = modifier_bits_};
  std::ranges::transform(held_keys_, out.key_usages.begin(),
                         [](const KeyDescription& key) { return static_cast<std::uint8_t>(key.usage); });
  return out;
}

// Both names must stay in key_table, as the lookups are dereferenced directly. The result has
// modifier bits 0x04 and usage 0x35 in the first slot.
device_service::KeyboardReport chord_report() {
  KeyChordState state;
  state.press(*find_key("Grave Accent and Tilde"));
  state.press(*find_key("Left Alt"));
  return state.keyboard_report();
}

}  // namespace tapwick
