/*
 * Turns environment variables and facts about standard error into a LoggingSetup, then builds the
 * one ConsoleLogger from it. The reading runs inside the callback given to install_logger, so a
 * call that finds a logger installed never touches the environment.
 */
#include "console_log/logging_setup.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "console_log/filter_parsing.hpp"
#include "console_log/utf8.hpp"

namespace console_log {

LoggingSetup read_logging_setup(const EnvironmentReader& environment, bool stderr_is_terminal,
                                std::optional<StreamIdentity> stderr_identity) {
  std::vector<FilterDirective> directives;
  std::shared_ptr<const re2::RE2> pattern;
  std::vector<std::string> warnings;
  // When the variable is unset or not valid UTF-8, the directives stay empty and LogFilter falls
  // back to Error for every target.
  if (const auto text = environment(filter_variable); text && is_valid_utf8(*text)) {
    ParsedFilter parsed = parse_filter(*text);
    for (const auto& problem : parsed.problems) warnings.push_back("warning: " + problem + ", ignoring it\n");
    pattern = std::move(parsed.pattern);
    // Going through insert_directive makes the last directive for a prefix win.
    for (auto& directive : parsed.directives) insert_directive(directives, std::move(directive));
  }
  const ColourMode style = parse_colour_style(environment(style_variable));
  const auto journal_stream = environment(journal_stream_variable);
  const bool journal = journal_stream && stderr_identity && names_stream(*journal_stream, *stderr_identity);
  return LoggingSetup{LogFilter(std::move(directives), std::move(pattern)),
                      resolve_colour(style, environment, stderr_is_terminal), journal, std::move(warnings)};
}

bool install_console_logger(const EnvironmentReader& environment, ConsoleOutput& output, WallClock clock) {
  return detail::install_logger([&] {
    LoggingSetup setup = read_logging_setup(environment, output.is_terminal(), output.identity());
    // Warnings go straight to the output because no logger is installed yet at this point.
    for (const auto& warning : setup.warnings) output.write_line(warning, false);
    // Must be taken before the filter is moved into the logger below.
    const LevelLimit limit = setup.filter.max_limit();
    // The logger serves the process to its end, through the exit of every thread.
    auto* logger = new ConsoleLogger(std::move(setup.filter), setup.colour, output, std::move(clock),
                                     setup.journal_priorities);
    return detail::LoggerToInstall{*logger, limit};
  });
}

void init_console_logging() {
  install_console_logger(process_environment(), standard_error_output(), std::chrono::system_clock::now);
}

}  // namespace console_log
