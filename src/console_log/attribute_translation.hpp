#pragma once

// Coloured lines on a console that does not process escape sequences: the line is cut into runs of
// one colour, and each coloured run is written with the console text attribute of its colour.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console_log/console_api.hpp"

namespace console_log {

struct StyledRun {
  std::string text;
  // Foreground attribute bits (0 to 15); none: the console's own attributes.
  std::optional<ConsoleAttributes> foreground;

  bool operator==(const StyledRun&) const = default;
};

// Cuts `line` into runs of equal colour, none of them empty. Select Graphic Rendition sequences set
// the colour of the text after them (a reset or the default foreground clears it; bold has no
// attribute); every other escape sequence, every C0 control character but tab, line feed, form feed
// and carriage return, and DEL are dropped.
[[nodiscard]] std::vector<StyledRun> styled_runs(std::string_view line);

// A run's attributes: its foreground over the background of the console's initial attributes.
[[nodiscard]] constexpr ConsoleAttributes run_attributes(ConsoleAttributes foreground,
                                                         ConsoleAttributes initial) {
  return static_cast<ConsoleAttributes>((initial & 0x00f0) | (foreground & 0x000f));
}

// Writes `line` run by run. A coloured run is written with its attributes, and the console's initial
// attributes, read before the first run, are set back after it. When they cannot be read, the runs
// are written without colour.
void write_translated(std::string_view line, ConsoleApi& console);

}  // namespace console_log
