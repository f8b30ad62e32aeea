#include "keys/key_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "console_log/utf8.hpp"

namespace keys {

using device_service::KeyboardReport;

namespace {

struct NamedKey {
  std::string_view name;
  std::uint8_t usage;
};

constexpr std::uint8_t first_modifier = 0xE0;

// Letters and digits are found by their character; these are the other names. The modifiers'
// usages 0xE0 to 0xE7 stand for their bits in the modifier byte; a bare modifier name is the
// left-hand key, the one most keyboards' users press.
constexpr std::array named_keys{
    NamedKey{"ctrl", 0xE0},      NamedKey{"shift", 0xE1},        NamedKey{"alt", 0xE2},
    NamedKey{"meta", 0xE3},      NamedKey{"leftctrl", 0xE0},     NamedKey{"leftshift", 0xE1},
    NamedKey{"leftalt", 0xE2},   NamedKey{"leftmeta", 0xE3},     NamedKey{"rightctrl", 0xE4},
    NamedKey{"rightshift", 0xE5}, NamedKey{"rightalt", 0xE6},    NamedKey{"rightmeta", 0xE7},
    NamedKey{"enter", 0x28},     NamedKey{"esc", 0x29},          NamedKey{"escape", 0x29},
    NamedKey{"backspace", 0x2A}, NamedKey{"tab", 0x2B},          NamedKey{"space", 0x2C},
    NamedKey{"-", 0x2D},         NamedKey{"minus", 0x2D},        NamedKey{"=", 0x2E},
    NamedKey{"equal", 0x2E},     NamedKey{"[", 0x2F},            NamedKey{"leftbrace", 0x2F},
    NamedKey{"]", 0x30},         NamedKey{"rightbrace", 0x30},   NamedKey{"\\", 0x31},
    NamedKey{"backslash", 0x31}, NamedKey{"nonushash", 0x32},    NamedKey{";", 0x33},
    NamedKey{"semicolon", 0x33}, NamedKey{"'", 0x34},            NamedKey{"apostrophe", 0x34},
    NamedKey{"`", 0x35},         NamedKey{"grave", 0x35},        NamedKey{",", 0x36},
    NamedKey{"comma", 0x36},     NamedKey{".", 0x37},            NamedKey{"dot", 0x37},
    NamedKey{"/", 0x38},         NamedKey{"slash", 0x38},        NamedKey{"capslock", 0x39},
    NamedKey{"f1", 0x3A},        NamedKey{"f2", 0x3B},           NamedKey{"f3", 0x3C},
    NamedKey{"f4", 0x3D},        NamedKey{"f5", 0x3E},           NamedKey{"f6", 0x3F},
    NamedKey{"f7", 0x40},        NamedKey{"f8", 0x41},           NamedKey{"f9", 0x42},
    NamedKey{"f10", 0x43},       NamedKey{"f11", 0x44},          NamedKey{"f12", 0x45},
    NamedKey{"printscreen", 0x46}, NamedKey{"scrolllock", 0x47}, NamedKey{"pause", 0x48},
    NamedKey{"insert", 0x49},    NamedKey{"home", 0x4A},         NamedKey{"pageup", 0x4B},
    NamedKey{"delete", 0x4C},    NamedKey{"end", 0x4D},          NamedKey{"pagedown", 0x4E},
    NamedKey{"right", 0x4F},     NamedKey{"left", 0x50},         NamedKey{"down", 0x51},
    NamedKey{"up", 0x52},        NamedKey{"numlock", 0x53},      NamedKey{"kpslash", 0x54},
    NamedKey{"kpasterisk", 0x55}, NamedKey{"kpminus", 0x56},     NamedKey{"kpplus", 0x57},
    NamedKey{"kpenter", 0x58},   NamedKey{"kp1", 0x59},          NamedKey{"kp2", 0x5A},
    NamedKey{"kp3", 0x5B},       NamedKey{"kp4", 0x5C},          NamedKey{"kp5", 0x5D},
    NamedKey{"kp6", 0x5E},       NamedKey{"kp7", 0x5F},          NamedKey{"kp8", 0x60},
    NamedKey{"kp9", 0x61},       NamedKey{"kp0", 0x62},          NamedKey{"kpdot", 0x63},
    NamedKey{"102nd", 0x64},     NamedKey{"menu", 0x65},
};

std::string lower(std::string_view name) {
  std::string out(name);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

std::optional<std::uint8_t> key_usage(std::string_view name) {
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return std::uint8_t(0x04 + (name[0] - 'a'));
  if (name.size() == 1 && name[0] >= '1' && name[0] <= '9') return std::uint8_t(0x1E + (name[0] - '1'));
  if (name == "0") return std::uint8_t{0x27};
  const auto row = std::ranges::find(named_keys, name, &NamedKey::name);
  if (row == named_keys.end()) return std::nullopt;
  return row->usage;
}

// The key that types a one-character name on the layout. None where the name is not one character
// or the layout lacks it: the name is then a position, as on a US keyboard.
std::expected<std::optional<KeyStroke>, std::string> character_key(std::string_view name, const Layout& layout) {
  if (layout.name() == "us") return std::nullopt;
  const auto character = console_log::decode_utf8_character(name);
  if (!character || character->length != name.size()) return std::nullopt;
  const CharacterKeys* keys = layout.find(character->code_point);
  if (!keys) return std::nullopt;
  if (keys->then) {
    return std::unexpected(
        fmt::format("'{}' is typed with a dead key on {}: type it as text", name, layout_phrase(layout.name())));
  }
  return keys->first;
}

}  // namespace

std::expected<KeyboardReport, Refusal> parse_chord(std::string_view chord, const Layout& layout) {
  KeyboardReport report;
  std::size_t held = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = chord.find('+', start);
    const std::string_view part = chord.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (part.empty()) return std::unexpected(Refusal{start, "a key name is missing"});
    const std::string name = lower(part);
    const auto on_layout = character_key(name, layout);
    if (!on_layout) return std::unexpected(Refusal{start, on_layout.error()});
    const auto usage = *on_layout ? std::optional(on_layout->value().usage) : key_usage(name);
    if (!usage) return std::unexpected(Refusal{start, fmt::format("unknown key '{}'", part)});
    if (*on_layout) report.modifier_bits |= on_layout->value().modifier_bits;
    if (*usage >= first_modifier) {
      report.modifier_bits |= static_cast<std::uint8_t>(1U << (*usage - first_modifier));
    } else {
      const auto end = report.key_usages.begin() + static_cast<std::ptrdiff_t>(held);
      if (std::find(report.key_usages.begin(), end, *usage) == end) {
        if (held == keys_per_chord) {
          return std::unexpected(Refusal{start, fmt::format("more than {} keys in one chord", keys_per_chord)});
        }
        report.key_usages[held++] = *usage;
      }
    }
    if (plus == std::string_view::npos) return report;
    start = plus + 1;
  }
}

std::expected<std::vector<KeyboardReport>, Refusal> parse_chords(std::string_view chords, const Layout& layout) {
  std::vector<KeyboardReport> reports;
  std::size_t at = 0;
  while (at < chords.size()) {
    if (chords[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(chords.find(' ', at), chords.size());
    auto report = parse_chord(chords.substr(at, end - at), layout);
    if (!report) return std::unexpected(Refusal{at + report.error().offset, std::move(report.error().text)});
    reports.push_back(*report);
    at = end;
  }
  return reports;
}

}  // namespace keys
