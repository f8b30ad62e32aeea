#pragma once

// Which records the console logger writes: directives by target prefix, and an optional message pattern.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_log/log.hpp"

namespace re2 {
class RE2;
}

namespace console_log {

struct FilterDirective {
  std::optional<std::string> prefix;  // absent: every target
  LevelLimit limit;

  friend bool operator==(const FilterDirective&, const FilterDirective&) = default;
};

class LogFilter {
 public:
  // Without directives the filter admits Error for every target. Directives are ordered by prefix
  // length, shortest first, so the longest matching prefix is found walking from the back.
  LogFilter(std::vector<FilterDirective> directives, std::shared_ptr<const re2::RE2> pattern);

  [[nodiscard]] bool admits(const LogRecord& record) const;

  // The most verbose limit any directive admits.
  [[nodiscard]] LevelLimit max_limit() const noexcept;

  [[nodiscard]] const std::vector<FilterDirective>& directives() const noexcept { return directives_; }
  [[nodiscard]] bool has_pattern() const noexcept { return pattern_ != nullptr; }

 private:
  std::vector<FilterDirective> directives_;
  std::shared_ptr<const re2::RE2> pattern_;
};

// A directive for a prefix already held replaces that one in its place; any other is appended.
void insert_directive(std::vector<FilterDirective>& directives, FilterDirective directive);

}  // namespace console_log
