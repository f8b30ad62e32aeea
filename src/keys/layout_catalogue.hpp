#pragma once

// The layouts text may be typed through, each built once per process and kept: "us" is built in;
// on Linux every layout and variant of xkb-data as well, named as `localectl
// list-x11-keymap-layouts` and `xkbcli list` name them ("de", "ch:fr", "de:nodeadkeys").

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "keys/layout.hpp"

namespace keys {

// The layout, or why there is none by that name (the answer's text).
[[nodiscard]] std::expected<std::shared_ptr<const Layout>, std::string> find_layout(std::string_view name);

}  // namespace keys
