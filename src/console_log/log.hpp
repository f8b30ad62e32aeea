#pragma once

// How every component emits a log message: the level is compared with log_max_level first,
// and the text is formatted only when it passes.

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace console_log {

enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A limit is Off (0) or one of the five levels; a level passes a limit when its value is not above it.
enum class LevelLimit : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose limit any directive admits; Off until init_console_logging installs the logger.
inline std::atomic<LevelLimit> log_max_level{LevelLimit::Off};

[[nodiscard]] inline bool log_enabled(LogLevel level) noexcept {
  return static_cast<std::uint8_t>(level) <=
         static_cast<std::uint8_t>(log_max_level.load(std::memory_order_relaxed));
}

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
};

// Reads the environment, prints filter warnings, installs the console logger. Call once, first.
void init_console_logging();

// Filters, formats and writes one record. Never reports back.
void log_message(const LogRecord& record) noexcept;

namespace detail {
void log_formatted(LogLevel level, std::string_view target, fmt::string_view format,
                   fmt::format_args args) noexcept;
}

template <typename... Args>
inline void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (log_enabled(level)) {
    detail::log_formatted(level, target, format, fmt::make_format_args(args...));
  }
}

template <typename... Args>
inline void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log<Args...>(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log<Args...>(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log<Args...>(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log<Args...>(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log<Args...>(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace console_log
