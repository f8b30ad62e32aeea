#pragma once

// The layouts of xkb-data, compiled by libxkbcommon as a Linux desktop compiles them (rules evdev,
// model pc105, no options) and read into a Layout: what each key types with Shift and AltGr, and
// what each dead key composes with the next key through the Compose table of en_US.UTF-8.

#include <expected>
#include <string>
#include <string_view>

#include "keys/layout.hpp"

namespace keys {

// NAME is "layout" or "layout:variant" as xkb-data names them ("de", "ch:fr"); the answer's text
// where there is no such layout or variant, or the name is not one.
[[nodiscard]] std::expected<Layout, std::string> compile_xkb_layout(std::string_view name);

}  // namespace keys
