#include "console_log/logging_setup.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "console_log/filter_parsing.hpp"

namespace console_log {

namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      ++at;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - at < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80) return false;
      value = (value << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < least || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) return false;
    at += length;
  }
  return true;
}

}  // namespace

LoggingSetup read_logging_setup(const EnvironmentReader& environment, bool stderr_is_terminal) {
  std::vector<FilterDirective> directives;
  std::shared_ptr<const re2::RE2> pattern;
  std::vector<std::string> warnings;
  if (const auto text = environment(filter_variable); text && is_valid_utf8(*text)) {
    ParsedFilter parsed = parse_filter(*text);
    for (const auto& problem : parsed.problems) warnings.push_back("warning: " + problem + ", ignoring it\n");
    pattern = std::move(parsed.pattern);
    for (auto& directive : parsed.directives) insert_directive(directives, std::move(directive));
  }
  const ColourMode style = parse_colour_style(environment(style_variable));
  return LoggingSetup{LogFilter(std::move(directives), std::move(pattern)),
                      resolve_colour(style, environment, stderr_is_terminal), std::move(warnings)};
}

bool install_console_logger(const EnvironmentReader& environment, ConsoleOutput& output, WallClock clock) {
  return detail::install_logger([&] {
    LoggingSetup setup = read_logging_setup(environment, output.is_terminal());
    for (const auto& warning : setup.warnings) output.write_line(warning, false);
    const LevelLimit limit = setup.filter.max_limit();
    // The logger serves the process to its end, through the exit of every thread.
    auto* logger = new ConsoleLogger(std::move(setup.filter), setup.colour, output, std::move(clock));
    return detail::LoggerToInstall{*logger, limit};
  });
}

void init_console_logging() {
  install_console_logger(process_environment(), standard_error_output(), std::chrono::system_clock::now);
}

}  // namespace console_log
