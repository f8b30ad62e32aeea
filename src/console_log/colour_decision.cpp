/*
 * Turns a style word into a mode, then settles Auto through a fixed sequence of tests in which the
 * first that decides wins.
 */
#include "console_log/colour_decision.hpp"

namespace console_log {

ColourMode parse_colour_style(const std::optional<std::string>& style) noexcept {
  if (style == "always") return ColourMode::Always;
  if (style == "never") return ColourMode::Never;
  return ColourMode::Auto;
}

ColourMode resolve_colour(ColourMode mode, const EnvironmentReader& environment, bool stderr_is_terminal) {
  if (mode != ColourMode::Auto) return mode;
  // An empty NO_COLOR or CLICOLOR_FORCE counts as unset.
  const auto non_empty = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  if (non_empty(environment("NO_COLOR"))) return ColourMode::Never;
  if (non_empty(environment("CLICOLOR_FORCE"))) return ColourMode::Always;
  const auto clicolor = environment("CLICOLOR");
  if (clicolor == "0") return ColourMode::Never;
  if (!stderr_is_terminal) return ColourMode::Never;
  const auto term = environment("TERM");
  // An unset TERM also differs from "dumb", so it gives colour. With TERM=dumb, CLICOLOR or CI
  // still turns colour on, even when set to empty text.
  if (term != "dumb" || clicolor || environment("CI")) return ColourMode::Always;
  return ColourMode::Never;
}

}  // namespace console_log
