#pragma once

// The start of console logging: the configuration read from the environment, and its installation.

#include <optional>
#include <string>
#include <vector>

#include "console_log/colour_decision.hpp"
#include "console_log/console_logger.hpp"
#include "console_log/environment.hpp"
#include "console_log/journal_stream.hpp"
#include "console_log/log_filter.hpp"

namespace console_log {

inline constexpr const char* filter_variable = "TAPWICK_LOG";
inline constexpr const char* style_variable = "TAPWICK_LOG_STYLE";

struct LoggingSetup {
  LogFilter filter;
  ColourMode colour;                  // Always or Never
  bool journal_priorities = false;    // standard error is the journal's stream
  std::vector<std::string> warnings;  // whole lines, "warning: <detail>, ignoring it\n"
};

[[nodiscard]] LoggingSetup read_logging_setup(const EnvironmentReader& environment, bool stderr_is_terminal,
                                              std::optional<StreamIdentity> stderr_identity = std::nullopt);

// Reads the setup, writes its warnings on `output` and installs a ConsoleLogger writing there. Only the
// first call in a process does so; any later one returns false and reads and writes nothing.
bool install_console_logger(const EnvironmentReader& environment, ConsoleOutput& output, WallClock clock);

}  // namespace console_log
