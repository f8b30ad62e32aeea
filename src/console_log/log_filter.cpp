/*
 * Decides which log records are written. The constructor sorts the directives by prefix length,
 * and admits relies on that order: it walks from the back, lets the first match settle the level,
 * and tries the message pattern only on a record that passed.
 */
#include "console_log/log_filter.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <ranges>
#include <utility>

#include "console_log/log_level.hpp"

namespace console_log {

namespace {

std::size_t prefix_length(const FilterDirective& directive) {
  return directive.prefix ? directive.prefix->size() : 0;
}

}  // namespace

LogFilter::LogFilter(std::vector<FilterDirective> directives, std::shared_ptr<const re2::RE2> pattern)
    : directives_(std::move(directives)), pattern_(std::move(pattern)) {
  if (directives_.empty()) {
    directives_.push_back({std::nullopt, LevelLimit::Error});
  }
  // A directive without a prefix counts as length 0 and sorts to the front, so admits reaches it
  // only after every longer prefix has failed to match.
  std::ranges::stable_sort(directives_, {}, prefix_length);
}

bool LogFilter::admits(const LogRecord& record) const {
  // The longest matching prefix settles it, even when it rejects.
  const auto settling = std::ranges::find_if(
      directives_ | std::views::reverse,
      [&](const FilterDirective& d) { return !d.prefix || record.target.starts_with(*d.prefix); });
  // A target that no directive matches is rejected at every level: with only the prefix "net"
  // held, a record for "disk" is dropped.
  if (settling == std::ranges::rend(directives_) || !passes(record.level, settling->limit)) {
    return false;
  }
  return pattern_ == nullptr ||
         re2::RE2::PartialMatch(re2::StringPiece(record.message.data(), record.message.size()), *pattern_);
}

LevelLimit LogFilter::max_limit() const noexcept {
  LevelLimit most = LevelLimit::Off;
  for (const auto& directive : directives_) most = std::max(most, directive.limit);
  return most;
}

void insert_directive(std::vector<FilterDirective>& directives, FilterDirective directive) {
  const auto same = std::ranges::find(directives, directive.prefix, &FilterDirective::prefix);
  if (same != directives.end()) {
    *same = std::move(directive);
  } else {
    directives.push_back(std::move(directive));
  }
}

}  // namespace console_log
