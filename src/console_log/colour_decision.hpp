#pragma once

// Whether log lines carry colour: the style variable, else the common colour conventions.

#include <optional>
#include <string>

#include "console_log/environment.hpp"

namespace console_log {

enum class ColourMode { Auto, Always, Never };

// Exactly "auto", "always" or "never"; any other value, or none, is Auto.
[[nodiscard]] ColourMode parse_colour_style(const std::optional<std::string>& style) noexcept;

// Settles Auto from NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM and CI and whether standard error is a
// terminal; Always and Never stay as they are.
[[nodiscard]] ColourMode resolve_colour(ColourMode mode, const EnvironmentReader& environment,
                                        bool stderr_is_terminal);

}  // namespace console_log
