#include "typing/control_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "typing/duration_text.hpp"
#include "typing/key_names.hpp"
#include "typing/us_layout.hpp"

namespace typing {

namespace {

// Where a refusal stands in the text or the chords, as their writer counts: characters from 1, a
// multi-byte UTF-8 character as one.
std::size_t character_number(std::string_view argument, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::ranges::count_if(argument.substr(0, offset), [](char c) {
           return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
         }));
}

std::string refusal_answer(std::string_view argument, const Refusal& refusal) {
  return error_answer(fmt::format("at character {}: {}", character_number(argument, refusal.offset), refusal.text));
}

}  // namespace

std::expected<ControlCommand, std::string> parse_command(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  const std::size_t argument_offset = blank == std::string_view::npos ? line.size() : blank + 1;
  const std::string_view argument = line.substr(argument_offset);
  if (word == "type") {
    auto keys = us_text(argument);
    if (!keys) return std::unexpected(refusal_answer(argument, keys.error()));
    return TypeKeys{std::move(*keys)};
  }
  if (word == "keys") {
    auto keys = parse_chords(argument);
    if (!keys) return std::unexpected(refusal_answer(argument, keys.error()));
    return TypeKeys{std::move(*keys)};
  }
  if (word == "pace") {
    const auto pace = parse_duration(argument);
    if (!pace || *pace > max_pace) {
      return std::unexpected(error_answer(fmt::format(
          "pace takes a duration from 0 to {}s, a whole number with ms, s or m: 20ms, 1s", max_pace.count())));
    }
    return SetPace{*pace};
  }
  if (word.empty()) return std::unexpected(error_answer("empty command: use type, keys or pace"));
  return std::unexpected(error_answer(fmt::format("unknown command '{}': use type, keys or pace", word)));
}

std::string ok_answer(std::size_t keys) {
  return fmt::format("ok {}", keys);
}

std::string error_answer(std::string_view why) {
  std::string answer = "error ";
  for (const char c : why) {
    if (c >= ' ' && c <= '~') {
      answer.push_back(c);
    } else {
      answer += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    }
  }
  return answer;
}

std::string line_too_long_answer() {
  return error_answer(fmt::format("line longer than {} bytes", max_line_length));
}

}  // namespace typing
