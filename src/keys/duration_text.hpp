#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace keys {

// A whole number followed by a unit, ms, s, m or h: "250ms", "5s", "2m". A bare 0 is no time at
// all. None for anything else, or for more than a day.
[[nodiscard]] std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

}  // namespace keys
