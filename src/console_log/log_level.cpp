/*
 * Translates between levels and their texts, using fixed tables and no allocation.
 */
#include "console_log/log_level.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace console_log {

std::string_view level_text(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enumerators, which the switch lets through.
  return "TRACE";
}

std::optional<LevelLimit> parse_level_word(std::string_view word) noexcept {
  static constexpr std::array<std::pair<std::string_view, LevelLimit>, 6> words{{
      {"off", LevelLimit::Off},
      {"error", LevelLimit::Error},
      {"warn", LevelLimit::Warn},
      {"info", LevelLimit::Info},
      {"debug", LevelLimit::Debug},
      {"trace", LevelLimit::Trace},
  }};
  // Folds A to Z by hand, so the result does not depend on the locale; other bytes pass unchanged.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [text, limit] : words) {
    // Equal sizes keep word[i] in range below and refuse mere beginnings such as "warning" for
    // "warn".
    if (text.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) same = lower(word[i]) == text[i];
    if (same) return limit;
  }
  return std::nullopt;
}

}  // namespace console_log
