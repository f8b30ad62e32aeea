/*
 * Splits the filter text at "/" into a directive list and a pattern, then the list at "," into
 * directives. Faults are gathered as problems instead of thrown, and a bad directive or pattern
 * leaves the other parts in force. The pieces are views into the caller's text until a prefix is
 * copied into its directive.
 */
#include "console_log/filter_parsing.hpp"

#include <fmt/core.h>
#include <re2/re2.h>

#include "console_log/log_level.hpp"

namespace console_log {

namespace {

constexpr std::string_view white_space = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return {};
  // For " ab " the first kept index is 1 and the last 2, which gives a length of 2.
  return text.substr(first, text.find_last_not_of(white_space) - first + 1);
}

// Every separator splits, so "" gives one empty part and "a/" gives "a" and "".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  // The rest is added even when empty, so the result has at least one part and callers can read
  // parts[0] unchecked.
  parts.push_back(text);
  return parts;
}

void parse_directive(std::string_view directive, ParsedFilter& parsed) {
  const auto parts = split(directive, '=');
  if (parts.size() == 1) {
    // A lone word is tried as a level first and becomes a limit without a prefix; a word that is
    // no level is a prefix admitted up to Trace.
    if (const auto limit = parse_level_word(directive)) {
      parsed.directives.push_back({std::nullopt, *limit});
    } else {
      parsed.directives.push_back({std::string(directive), LevelLimit::Trace});
    }
    return;
  }
  if (parts.size() > 2) {
    parsed.problems.push_back(fmt::format("invalid logging spec '{}'", directive));
    return;
  }
  // White space before "=" stays part of the prefix.
  const std::string_view value = trim(parts[1]);
  // "a=" splits into "a" and "", and so means the same as a lone prefix "a".
  if (value.empty()) {
    parsed.directives.push_back({std::string(parts[0]), LevelLimit::Trace});
  } else if (const auto limit = parse_level_word(value)) {
    parsed.directives.push_back({std::string(parts[0]), *limit});
  } else {
    parsed.problems.push_back(fmt::format("invalid logging spec '{}'", value));
  }
}

}  // namespace

ParsedFilter parse_filter(std::string_view text) {
  ParsedFilter parsed;
  const auto parts = split(text, '/');
  // A second "/" discards the whole text, directives included, so a pattern cannot contain one.
  if (parts.size() > 2) {
    parsed.problems.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", text));
    return parsed;
  }
  for (const auto directive : split(parts[0], ',')) {
    const std::string_view trimmed = trim(directive);
    if (!trimmed.empty()) parse_directive(trimmed, parsed);
  }
  if (parts.size() == 2) {
    re2::RE2::Options options;
    // RE2 would otherwise log a bad pattern itself; the error is reported through the problems
    // instead.
    options.set_log_errors(false);
    auto pattern = std::make_shared<re2::RE2>(re2::StringPiece(parts[1].data(), parts[1].size()), options);
    if (pattern->ok()) {
      parsed.pattern = std::move(pattern);
    } else {
      parsed.problems.push_back("invalid regex filter - " + pattern->error());
    }
  }
  return parsed;
}

}  // namespace console_log
