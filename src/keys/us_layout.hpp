#pragma once

// The US layout, built in: printable ASCII, Shift pressed where the layout needs it. It types the
// same keys on every platform and needs no keymap data.

#include <optional>

#include "device_service/keyboard/keyboard_report.hpp"
#include "keys/layout.hpp"

namespace keys {

// The report that types one printable ASCII character, Enter ('\n') or Tab ('\t'); none for any
// other character.
[[nodiscard]] std::optional<device_service::KeyboardReport> us_key(char character);

// Every printable ASCII character.
[[nodiscard]] const Layout& us_layout();

}  // namespace keys
