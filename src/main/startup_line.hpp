#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "console_log/journal_stream.hpp"

namespace tapwick {

// "Value: " and the report as bracketed decimal bytes, with its line feed. Where standard output is
// the journal's stream (`journal_stream`, JOURNAL_STREAM's value, names `stdout_identity`) the line
// begins with the info priority: a service's unit may give lines without one a higher priority,
// meant for the diagnostics of standard error.
[[nodiscard]] std::string startup_line(
    std::span<const std::uint8_t> report, std::optional<std::string_view> journal_stream = std::nullopt,
    std::optional<console_log::StreamIdentity> stdout_identity = std::nullopt);

}  // namespace tapwick
