#pragma once

// One log line: "[2024-05-01T09:30:05Z INFO  tapwick] message", with styles when colour is on.

#include <fmt/format.h>

#include <chrono>

#include "console_log/log.hpp"

namespace console_log {

// Appends the time in UTC to the second, as "2024-05-01T09:30:05Z".
void append_timestamp(fmt::memory_buffer& line, std::chrono::system_clock::time_point now);

// Appends the line for `record`, made at time `now`, ending in a line feed. Every time the clock can
// hold (years 1677 to 2262) has a four-digit year.
void format_line(fmt::memory_buffer& line, const LogRecord& record, std::chrono::system_clock::time_point now,
                 bool coloured);

}  // namespace console_log
