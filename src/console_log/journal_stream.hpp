#pragma once

// systemd's journal as standard error: it reads a syslog priority at the start of each line, so
// that `journalctl -p` can filter by level. JOURNAL_STREAM names the stream systemd connected, as
// "DEVICE:INODE"; a stream that a child of the service redirected elsewhere does not match it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "console_log/log.hpp"

namespace console_log {

inline constexpr const char* journal_stream_variable = "JOURNAL_STREAM";

struct StreamIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Whether the variable's value, two decimal numbers joined by ":", names this stream.
[[nodiscard]] bool names_stream(std::string_view journal_stream, const StreamIdentity& stream) noexcept;

// "<3>" for Error, "<4>" for Warn, "<6>" for Info, "<7>" for Debug and Trace.
[[nodiscard]] std::string_view journal_priority(LogLevel level) noexcept;

}  // namespace console_log
