#pragma once

// One log line: "[2024-05-01T09:30:05Z INFO  tapwick] message", with styles when colour is on.

#include <fmt/format.h>

#include <chrono>

#include "console_log/log.hpp"

namespace console_log {

// Appends the line for `record`, made at time `now`, ending in a line feed. False when the time has no
// four-digit year; `line` may then hold part of a line.
[[nodiscard]] bool format_line(fmt::memory_buffer& line, const LogRecord& record,
                               std::chrono::system_clock::time_point now, bool coloured);

}  // namespace console_log
