#include "type_client/script.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

namespace type_client {

namespace {

// What tapwick answers itself; `sleep` is tapwick-type's own.
constexpr std::array<std::string_view, 9> control_commands{"type", "keys",   "down",     "up",    "pace",
                                                           "layout", "expect", "keyboard", "status"};

// "0", or a whole number with ms, s or m, up to an hour.
std::optional<std::chrono::milliseconds> sleep_duration(std::string_view text) {
  if (text == "0") return std::chrono::milliseconds{0};
  constexpr std::array<std::pair<std::string_view, std::int64_t>, 3> units{
      {{"ms", 1}, {"s", 1000}, {"m", 60000}}};
  for (const auto& [unit, milliseconds] : units) {
    if (!text.ends_with(unit)) continue;
    const std::string_view number = text.substr(0, text.size() - unit.size());
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || error != std::errc{} || end != number.data() + number.size() || value < 0) break;
    if (value > std::chrono::milliseconds(longest_sleep).count() / milliseconds) break;
    return std::chrono::milliseconds{value * milliseconds};
  }
  return std::nullopt;
}

std::expected<std::optional<ScriptStep>, std::string> script_step(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos || line[start] == '#') return std::nullopt;
  line.remove_prefix(start);
  const std::string_view word = line.substr(0, line.find(' '));
  if (word == "sleep") {
    const std::string_view argument = line.substr(std::min(line.size(), word.size() + 1));
    const auto pause = sleep_duration(argument);
    if (!pause)
      return std::unexpected("sleep takes 0 or a whole number with ms, s or m, up to 1 h: 500ms, 2s");
    return Sleep{*pause};
  }
  if (std::ranges::find(control_commands, word) == control_commands.end()) {
    return std::unexpected("unknown command '" + std::string(word) +
                           "': use type, keys, down, up, pace, layout, expect, keyboard, status or sleep");
  }
  return SendLine{std::string(line)};
}

}  // namespace

std::expected<std::vector<ScriptStepAt>, std::string> parse_script(std::string_view script) {
  std::vector<ScriptStepAt> steps;
  std::size_t number = 0;
  while (!script.empty()) {
    ++number;
    const std::size_t end = std::min(script.find('\n'), script.size());
    auto step = script_step(script.substr(0, end));
    if (!step) return std::unexpected("line " + std::to_string(number) + ": " + step.error());
    if (*step) steps.push_back({number, std::move(**step)});
    script.remove_prefix(std::min(end + 1, script.size()));
  }
  return steps;
}

}  // namespace type_client
