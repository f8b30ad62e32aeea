/*
 * Formats a report as decimal numbers: bytes 0 and 53 give "Value: [0, 53]".
 */
#include "main/startup_line.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tapwick {

std::string startup_line(std::span<const std::uint8_t> report) {
  return fmt::format("Value: [{}]\n", fmt::join(report, ", "));
}

}  // namespace tapwick
