#pragma once

// The keyboard-state builder that forms the chord the keyboard types, and the program's key table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "device_service/keyboard/keyboard_report.hpp"

namespace tapwick {

struct KeyDescription {
  std::uint16_t usage = 0;  // on the HID Keyboard/Keypad page (0x07)
  std::optional<std::uint8_t>
      modifier_mask;  // the key's mask (one bit) in the modifier byte, for modifier keys

  friend bool operator==(const KeyDescription&, const KeyDescription&) = default;
};

// Looks a key up in the program's key table by its name.
[[nodiscard]] std::optional<KeyDescription> find_key(std::string_view name);

class KeyChordState {
 public:
  // A boot keyboard report has six key slots.
  static constexpr std::size_t held_keys_capacity = 6;

  explicit KeyChordState(std::optional<std::size_t> rollover_limit = std::nullopt)
      : rollover_limit_(rollover_limit) {}

  void press(const KeyDescription& key);

  // Builds the input report from the current state, keeps it and returns it.
  const std::vector<std::uint8_t>& report();

  // The current state as one keyboard report, as the keyboard handler queues it.
  [[nodiscard]] device_service::KeyboardReport keyboard_report() const;

 private:
  std::optional<std::size_t> rollover_limit_;
  std::vector<KeyDescription> held_keys_;
  std::uint8_t modifier_bits_ = 0;
  std::vector<std::uint8_t> report_;
};

// Left Alt together with Grave Accent: the chord the program types.
[[nodiscard]] device_service::KeyboardReport chord_report();

}  // namespace tapwick
