#include "typing/control_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <charconv>
#include <system_error>

#include "keys/duration_text.hpp"
#include "keys/key_names.hpp"
#include "keys/layout_text.hpp"

namespace typing {

namespace {

constexpr std::string_view command_words = "type, keys, down, up, pace, layout, expect, keyboard or status";

// Where a refusal stands in the text or the chords, as their writer counts: characters from 1, a
// multi-byte UTF-8 character as one.
std::size_t character_number(std::string_view argument, std::size_t offset) {
  // Continuation bytes have the form 10xxxxxx and are skipped. If a two-byte character precedes
  // the fault, the offset is 2, one byte is counted and the answer says character 2.
  return 1 + static_cast<std::size_t>(std::ranges::count_if(argument.substr(0, offset), [](char c) {
           return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
         }));
}

std::string refusal_answer(std::string_view argument, const keys::Refusal& refusal) {
  return error_answer(
      fmt::format("at character {}: {}", character_number(argument, refusal.offset), refusal.text));
}

// The one chord that down or up names.
std::expected<device_service::KeyboardReport, std::string> one_chord(std::string_view word, std::string_view argument,
                                                                     const keys::Layout& layout) {
  auto reports = keys::parse_chords(argument, layout);
  if (!reports) return std::unexpected(refusal_answer(argument, reports.error()));
  if (reports->size() != 1)
    return std::unexpected(error_answer(fmt::format("{} takes one chord: shift, ctrl+alt, ctrl+c", word)));
  return reports->front();
}

// "10.0.0.5" or "10.0.0.5:4000", as a peer's address reads.
std::optional<ExpectHost> expected_host(std::string_view text) {
  const std::size_t colon = text.find(':');
  std::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
  if (error) return std::nullopt;
  ExpectHost host{address.to_string(), std::nullopt};
  if (colon == std::string_view::npos) return host;
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || failed != std::errc{} || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  host.port = static_cast<std::uint16_t>(value);
  return host;
}

}  // namespace

std::expected<ControlCommand, std::string> parse_command(std::string_view line, const keys::Layout& layout) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  const std::size_t argument_offset = blank == std::string_view::npos ? line.size() : blank + 1;
  const std::string_view argument = line.substr(argument_offset);
  if (word == "type") {
    auto reports = keys::text_keys(layout, argument);
    if (!reports) return std::unexpected(refusal_answer(argument, reports.error()));
    return TypeKeys{std::move(*reports)};
  }
  if (word == "keys") {
    auto reports = keys::parse_chords(argument, layout);
    if (!reports) return std::unexpected(refusal_answer(argument, reports.error()));
    return TypeKeys{std::move(*reports)};
  }
  if (word == "down") {
    auto chord = one_chord(word, argument, layout);
    if (!chord) return std::unexpected(std::move(chord.error()));
    return HoldKeys{*chord};
  }
  if (word == "up") {
    if (argument.empty()) return LetGoKeys{};
    auto chord = one_chord(word, argument, layout);
    if (!chord) return std::unexpected(std::move(chord.error()));
    return LetGoKeys{*chord};
  }
  if (word == "pace") {
    const auto pace = keys::parse_duration(argument);
    if (!pace || *pace > max_pace) {
      return std::unexpected(error_answer(
          fmt::format("pace takes a duration from 0 to {}s, a whole number with ms, s or m: 20ms, 1s",
                      max_pace.count())));
    }
    return SetPace{*pace};
  }
  if (word == "layout") {
    if (argument.empty())
      return std::unexpected(error_answer("layout takes a name: us, de, fr, ch:fr, de:nodeadkeys"));
    return SetLayout{std::string(argument)};
  }
  if (word == "expect") {
    auto host = expected_host(argument);
    if (!host)
      return std::unexpected(
          error_answer("expect takes an IPv4 address, with a port if need be: 10.0.0.5, 10.0.0.5:4000"));
    return std::move(*host);
  }
  if (word == "keyboard") {
    if (argument.empty() || argument.find(' ') != std::string_view::npos)
      return std::unexpected(error_answer("keyboard takes one bus id, as 0-0-1"));
    return ChooseKeyboard{std::string(argument)};
  }
  if (word == "status") {
    if (!argument.empty()) return std::unexpected(error_answer("status takes nothing after it"));
    return QueryStatus{};
  }
  if (word.empty()) return std::unexpected(error_answer("empty command: use " + std::string(command_words)));
  return std::unexpected(error_answer(fmt::format("unknown command '{}': use {}", word, command_words)));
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
