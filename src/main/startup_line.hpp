#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tapwick {

// "Value: " and the report as bracketed decimal bytes, with its line feed.
[[nodiscard]] std::string startup_line(std::span<const std::uint8_t> report);

}  // namespace tapwick
