#pragma once

// The texts of the levels: as shown in a line and as written in the filter.

#include <optional>
#include <string_view>

#include "console_log/log.hpp"

namespace console_log {

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
[[nodiscard]] std::string_view level_text(LogLevel level) noexcept;

// "off", "error", "warn", "info", "debug" or "trace" in any ASCII letter case; nothing else.
[[nodiscard]] std::optional<LevelLimit> parse_level_word(std::string_view word) noexcept;

[[nodiscard]] inline bool passes(LogLevel level, LevelLimit limit) noexcept {
  return static_cast<int>(level) <= static_cast<int>(limit);
}

}  // namespace console_log
