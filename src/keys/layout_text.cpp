#include "keys/layout_text.hpp"

#include <fmt/format.h>

#include "console_log/utf8.hpp"

namespace keys {

using device_service::KeyboardReport;

namespace {

// Enter and Tab are keys, whatever the layout.
constexpr KeyStroke enter{0x28, 0};
constexpr KeyStroke tab{0x2B, 0};

}  // namespace

KeyboardReport stroke_report(const KeyStroke& stroke) {
  KeyboardReport report{.modifier_bits = stroke.modifier_bits};
  report.key_usages[0] = stroke.usage;
  return report;
}

std::expected<std::vector<KeyboardReport>, Refusal> text_keys(const Layout& layout, std::string_view text) {
  std::vector<KeyboardReport> reports;
  reports.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t character = 0;
    std::size_t length = 1;
    if (text[at] == '\\') {
      const char escaped = at + 1 < text.size() ? text[at + 1] : '\0';
      if (escaped == 'n')
        character = U'\n';
      else if (escaped == 't')
        character = U'\t';
      else if (escaped == '\\')
        character = U'\\';
      else
        return std::unexpected(Refusal{at, "a backslash must be followed by n, t or another backslash"});
      length = 2;
    } else if (text[at] == '\n' || text[at] == '\t') {
      return std::unexpected(Refusal{at, "Enter and Tab are written \\n and \\t"});
    } else if (const auto decoded = console_log::decode_utf8_character(text.substr(at))) {
      character = decoded->code_point;
      length = decoded->length;
    } else if (layout.name() != "us") {
      // A US host has been told "not on the US layout" for any byte beyond ASCII; that stays.
      return std::unexpected(Refusal{at, "the text is not UTF-8"});
    }
    if (character == U'\n' || character == U'\t') {
      reports.push_back(stroke_report(character == U'\n' ? enter : tab));
    } else if (const CharacterKeys* keys = layout.find(character); keys && character != 0) {
      reports.push_back(stroke_report(keys->first));
      if (keys->then) reports.push_back(stroke_report(*keys->then));
    } else {
      return std::unexpected(
          Refusal{at, fmt::format("this character is not on {}", layout_phrase(layout.name()))});
    }
    at += length;
  }
  return reports;
}

}  // namespace keys
