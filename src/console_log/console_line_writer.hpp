#pragma once

// How a line reaches a Windows console: the terminal test, switching on escape-sequence processing,
// and the choice between writing the bytes unchanged and translating them into text attributes.

#include <cstdint>
#include <string_view>

#include "console_log/console_api.hpp"
#include "console_log/environment.hpp"

namespace console_log {

// The console mode bit that makes a console act on escape sequences itself.
inline constexpr std::uint32_t virtual_terminal_processing = 0x0004;

// Whether a pipe's name marks an MSYS or Cygwin pseudo-terminal: "\msys-…-pty<n>…" or "\cygwin-…-pty<n>…".
[[nodiscard]] bool names_pseudo_terminal(std::wstring_view pipe_name);

// A console (its mode can be read), or the pipe of an MSYS or Cygwin pseudo-terminal.
[[nodiscard]] bool is_terminal(ConsoleApi& console);

// Switches on escape-sequence processing for standard output, then for standard error when that is
// another handle. The first failure ends the step, so a redirected standard output makes it fail.
[[nodiscard]] bool enable_escape_processing(ConsoleApi& console);

// Writes one line; the caller holds the standard-error lock. Plain lines, and coloured lines on
// anything but a terminal, go out unchanged. Before a coloured line on a terminal, escape-sequence
// processing is switched on; when that fails and TERM does not name a terminal that reads escape
// sequences itself, the line goes through the attribute translation.
void write_console_line(ConsoleApi& console, std::string_view line, bool coloured,
                        const EnvironmentReader& environment);

}  // namespace console_log
