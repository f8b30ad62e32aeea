#include "console_log/attribute_translation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

namespace console_log {

namespace {

constexpr char esc = 0x1b;
constexpr char bel = 0x07;

// SGR colour numbers 0 to 7 (black, red, green, yellow, blue, magenta, cyan, white) as attribute bits.
constexpr std::array<ConsoleAttributes, 8> colour_bits{0, 4, 2, 6, 1, 5, 3, 7};
constexpr ConsoleAttributes intensity = 8;

bool in_range(char c, int low, int high) {
  const int value = static_cast<unsigned char>(c);
  return value >= low && value <= high;
}

bool dropped_control(char c) {
  return (in_range(c, 0x00, 0x1f) && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7f;
}

// One escape sequence at the start of the text: how many bytes it takes (an unfinished one takes
// the rest), and for a complete SGR sequence, its parameter bytes.
struct EscapeSequence {
  std::size_t length;
  std::optional<std::string_view> sgr_parameters;
};

EscapeSequence read_escape(std::string_view text) {
  std::size_t end = 1;
  if (end == text.size()) return {1, std::nullopt};
  const char kind = text[end++];
  if (kind == '[') {
    // Control sequence: parameter and intermediate bytes, then one final byte.
    while (end < text.size() && in_range(text[end], 0x20, 0x3f)) ++end;
    if (end == text.size() || !in_range(text[end], 0x40, 0x7e)) return {end, std::nullopt};
    const std::string_view parameters = text.substr(2, end - 2);
    const bool sgr =
        text[end] == 'm' && parameters.find_first_not_of("0123456789;:") == std::string_view::npos;
    ++end;
    if (!sgr) return {end, std::nullopt};
    return {end, parameters};
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // Control string: runs to BEL or to ESC "\".
    for (; end < text.size(); ++end) {
      if (text[end] == bel) return {end + 1, std::nullopt};
      if (text[end] == esc && end + 1 < text.size() && text[end + 1] == '\\') return {end + 2, std::nullopt};
    }
    return {end, std::nullopt};
  }
  // Any other escape: intermediate bytes, then one final byte.
  end = 1;
  while (end < text.size() && in_range(text[end], 0x20, 0x2f)) ++end;
  if (end < text.size() && in_range(text[end], 0x30, 0x7e)) ++end;
  return {end, std::nullopt};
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
    const char c = line[at];
    if (c == esc) {
      const EscapeSequence sequence = read_escape(line.substr(at));
      at += sequence.length;
      if (!sequence.sgr_parameters) continue;
      const auto colour = apply_sgr(*sequence.sgr_parameters, current.foreground);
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
    } else {
      if (!dropped_control(c)) current.text.push_back(c);
      ++at;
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
