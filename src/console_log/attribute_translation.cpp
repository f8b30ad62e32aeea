#include "console_log/attribute_translation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

#include "console_log/control_stripper.hpp"

namespace console_log {

namespace {

// SGR colour numbers 0 to 7 (black, red, green, yellow, blue, magenta, cyan, white) as attribute bits.
constexpr std::array<ConsoleAttributes, 8> colour_bits{0, 4, 2, 6, 1, 5, 3, 7};
constexpr ConsoleAttributes intensity = 8;

// The parameter bytes of a whole escape sequence when it is a complete Select Graphic Rendition one.
// A control sequence whose last byte is "m" ends in its final byte, as parameter bytes lie below it.
std::optional<std::string_view> sgr_parameters(std::string_view sequence) {
  if (sequence.size() < 3 || sequence[1] != '[' || sequence.back() != 'm') return std::nullopt;
  const std::string_view parameters = sequence.substr(2, sequence.size() - 3);
  if (parameters.find_first_not_of("0123456789;:") != std::string_view::npos) return std::nullopt;
  return parameters;
}

// The colour after an SGR sequence with these parameters, starting from `colour`.
std::optional<ConsoleAttributes> apply_sgr(std::string_view parameters,
                                           std::optional<ConsoleAttributes> colour) {
  std::vector<int> values;
  for (std::size_t start = 0;;) {
    const std::size_t stop = std::min(parameters.find(';', start), parameters.size());
    const std::string_view field = parameters.substr(start, stop - start);
    int value = 0;
    // An empty field is 0; a field with sub-parameters or other bytes selects nothing here.
    if (!field.empty() && std::from_chars(field.data(), field.data() + field.size(), value).ptr !=
                              field.data() + field.size()) {
      value = -1;
    }
    values.push_back(value);
    if (stop == parameters.size()) break;
    start = stop + 1;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int value = values[i];
    if (value == 0 || value == 39) {
      colour.reset();
    } else if (value >= 30 && value <= 37) {
      colour = colour_bits[static_cast<std::size_t>(value - 30)];
    } else if (value >= 90 && value <= 97) {
      colour = static_cast<ConsoleAttributes>(colour_bits[static_cast<std::size_t>(value - 90)] | intensity);
    } else if ((value == 38 || value == 48) && i + 1 < values.size()) {
      // Indexed and direct colours have no console attribute; their arguments are skipped, not read
      // as colours of their own.
      i += values[i + 1] == 5 ? 2 : values[i + 1] == 2 ? 4 : 1;
    }
  }
  return colour;
}

}  // namespace

std::vector<StyledRun> styled_runs(std::string_view line) {
  std::vector<StyledRun> runs;
  StyledRun current;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t removed = control_length(line, at);
    if (removed == 0) {
      current.text.push_back(line[at++]);
      continue;
    }
    const auto parameters = sgr_parameters(line.substr(at, removed));
    at += removed;
    if (!parameters) continue;
    const auto colour = apply_sgr(*parameters, current.foreground);
    if (colour == current.foreground) continue;
    if (!current.text.empty()) {
      runs.push_back(std::move(current));
      current = StyledRun{{}, colour};
    } else if (!runs.empty() && runs.back().foreground == colour) {
      // A style that came and went without text: the run before goes on.
      current = std::move(runs.back());
      runs.pop_back();
    } else {
      current.foreground = colour;
    }
  }
  if (!current.text.empty()) runs.push_back(std::move(current));
  return runs;
}

void write_translated(std::string_view line, ConsoleApi& console) {
  const std::optional<ConsoleAttributes> initial = console.text_attributes();
  for (const StyledRun& run : styled_runs(line)) {
    if (!run.foreground || !initial) {
      console.write(run.text);
      continue;
    }
    console.set_text_attributes(run_attributes(*run.foreground, *initial));
    console.write(run.text);
    console.set_text_attributes(*initial);
  }
}

}  // namespace console_log
