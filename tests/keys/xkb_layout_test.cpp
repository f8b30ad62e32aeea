// The layouts of xkb-data as the reports that type text through them, written from the layouts'
// symbols files; and the names and characters that are refused.

#include "keys/xkb_layout.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/layout_text.hpp"
#include "support/hex.hpp"

namespace keys {
namespace {

using device_service::Bytes;
using device_service::test_support::hex_bytes;

// A report in hex, all eight bytes.
std::string hex(std::span<const std::uint8_t> report) {
  std::string out;
  for (const std::uint8_t byte : report) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", byte);
  return out;
}

// Reports written as their modifier byte and their one key, "40 14" for AltGr+Q, one per comma;
// the rest of each report is zero.
std::vector<std::string> reports(std::string_view strokes) {
  std::vector<std::string> out;
  while (!strokes.empty()) {
    const std::size_t comma = std::min(strokes.find(','), strokes.size());
    const Bytes stroke = hex_bytes(strokes.substr(0, comma));
    EXPECT_EQ(stroke.size(), 2U) << strokes;
    out.push_back(hex(Bytes{stroke.at(0), 0, stroke.at(1), 0, 0, 0, 0, 0}));
    strokes.remove_prefix(std::min(comma + 1, strokes.size()));
  }
  return out;
}

std::vector<std::string> wires(const std::vector<device_service::KeyboardReport>& typed) {
  std::vector<std::string> out;
  for (const auto& report : typed) out.push_back(hex(report.wire_form()));
  return out;
}

struct LayoutRow {
  std::string_view layout;
  std::string_view text;
  std::string_view reports;
};

// 02 is Left Shift, 40 Right Alt (AltGr), 42 both. A dead key is its own report, then the base key.
TEST(XkbLayoutTest, TypesEachLayoutsCharactersWithItsKeysLevelsAndDeadKeys) {
  const std::vector<LayoutRow> rows{
      {"de", "Grüße, Zoë! @€ ~ y z",
       "02 0A, 00 15, 00 2F, 00 2D, 00 08, 00 36, 00 2C, 02 1C, 00 12, 40 2F, 00 08, 02 1E, 00 2C, 40 14, "
       "40 08, 00 2C, 40 30, 00 2C, 00 1D, 00 2C, 00 1C"},
      {"de", "é è ê \\\\ | { ẞ ^ µ",
       "00 2E, 00 08, 00 2C, 02 2E, 00 08, 00 2C, 00 35, 00 08, 00 2C, 40 2D, 00 2C, 40 64, 00 2C, 40 24, "
       "00 2C, 42 16, 00 2C, 00 35, 00 2C, 00 2C, 40 10"},
      // The keypad's / * - + need no Shift, but the main keys come first.
      {"de", "/*-+", "02 24, 02 30, 00 38, 00 30"},
      {"fr", "Où ça? À bientôt, élève!",
       "02 12, 00 34, 00 2C, 00 26, 00 14, 02 10, 00 2C, 40 31, 02 14, 00 2C, 00 05, 00 0C, 00 08, 00 11, "
       "00 17, 00 2F, 00 12, 00 17, 00 10, 00 2C, 00 1F, 00 0F, 00 24, 00 19, 00 08, 00 38"},
      {"fr", "1€ ~ \\\\ ßæ ëê",
       "02 1E, 40 08, 00 2C, 02 35, 00 2C, 40 25, 00 2C, 40 16, 40 14, 00 2C, 02 2F, 00 08, 00 2F, 00 08"},
      {"gb", "\"@\" ~ £€ \\\\| # ¬ é ï",
       "02 1F, 02 34, 02 1F, 00 2C, 02 31, 00 2C, 02 20, 40 21, 00 2C, 00 64, 02 64, 00 2C, 00 31, 00 2C, "
       "02 35, 00 2C, 40 33, 00 08, 00 2C, 40 2F, 00 0C"},
      {"es", "¿Qué año? ¡Sí! ç Ç ü",
       "02 2E, 02 14, 00 18, 00 34, 00 08, 00 2C, 00 04, 00 33, 00 12, 02 2D, 00 2C, 00 2E, 02 16, 00 34, "
       "00 0C, 02 1E, 00 2C, 00 31, 00 2C, 02 31, 00 2C, 02 34, 00 18"},
      {"es", "€ # ~ [ ] { } | à ê",
       "40 08, 00 2C, 40 20, 00 2C, 40 21, 00 2C, 40 25, 00 2C, 40 26, 00 2C, 40 24, 00 2C, 40 27, 00 2C, "
       "40 1E, 00 2C, 00 2F, 00 04, 00 2C, 02 2F, 00 08"},
      {"it", "Perché è così? Là giù",
       "02 13, 00 08, 00 15, 00 06, 00 0B, 02 2F, 00 2C, 00 2F, 00 2C, 00 06, 00 12, 00 16, 00 2E, 02 2D, "
       "00 2C, 02 0F, 00 34, 00 2C, 00 0A, 00 0C, 00 31"},
      {"it", "# [ ] { } ~ \\\\ | ç ° á",
       "40 34, 00 2C, 40 25, 00 2C, 40 26, 00 2C, 40 24, 00 2C, 40 27, 00 2C, 40 2E, 00 2C, 00 35, 00 2C, "
       "02 35, 00 2C, 02 33, 00 2C, 02 34, 00 2C, 40 36, 00 04"},
      {"ch:fr", "Zürich: déjà vu! ça coûte 5€",
       "02 1C, 02 2F, 00 15, 00 0C, 00 06, 00 0B, 02 37, 00 2C, 00 07, 00 33, 00 0D, 00 34, 00 2C, 00 19, "
       "00 18, 02 30, 00 2C, 02 21, 00 04, 00 2C, 00 06, 00 12, 00 2E, 00 18, 00 17, 00 08, 00 2C, 00 22, "
       "40 08"},
      {"ch:fr", "# [ ] { } \\\\ | ~ ñ",
       "40 20, 00 2C, 40 2F, 00 2C, 40 26, 00 2C, 40 34, 00 2C, 40 27, 00 2C, 40 64, 00 2C, 40 1E, 00 2C, "
       "40 2E, 00 2C, 00 2C, 40 2E, 00 11"},
      {"us:intl", "naïve café ñ ü ß",
       "00 11, 00 04, 02 34, 00 0C, 00 19, 00 08, 00 2C, 00 06, 00 04, 00 09, 40 08, 00 2C, 40 11, 00 2C, "
       "40 1C, 00 2C, 40 16"},
      {"us:intl", "' \" ` ~ ^ ê è ã ë ç €",
       "40 34, 00 2C, 42 34, 00 2C, 40 35, 00 2C, 42 35, 00 2C, 42 23, 00 2C, 02 23, 00 08, 00 2C, 00 35, "
       "00 08, 00 2C, 02 35, 00 04, 00 2C, 02 34, 00 08, 00 2C, 40 36, 00 2C, 40 22"},
  };
  for (const auto& row : rows) {
    const auto layout = compile_xkb_layout(row.layout);
    ASSERT_TRUE(layout) << row.layout << ": " << layout.error();
    const auto typed = text_keys(*layout, row.text);
    ASSERT_TRUE(typed) << row.layout << " " << row.text << ": " << typed.error().text;
    EXPECT_EQ(wires(*typed), reports(row.reports)) << row.layout << " " << row.text;
  }
}

struct TextRefusalRow {
  std::string_view layout;
  std::string_view text;
  Refusal refusal;
};

TEST(XkbLayoutTest, RefusesWhatTheLayoutCannotTypeWhereItStands) {
  const std::vector<TextRefusalRow> rows{
      // Not on the layout at all.
      {"de", "ok ж", {3, "this character is not on the layout de"}},
      {"ru", "да, yes", {6, "this character is not on the layout ru"}},
      // Dead keys removed: no accent but those on keys of their own.
      {"de:nodeadkeys", "ü é", {3, "this character is not on the layout de:nodeadkeys"}},
      // Compose makes ǻ of a dead acute and å, but å is itself a dead key's: three keys, not two.
      {"de", "aåǻ", {3, "this character is not on the layout de"}},
      // The key with the lam-alef ligature types lam and alef, two characters, through Compose.
      {"ara", "ﻻ", {0, "this character is not on the layout ara"}},
      {"us:intl", "a\xC3", {1, "the text is not UTF-8"}},
  };
  for (const auto& row : rows) {
    const auto layout = compile_xkb_layout(row.layout);
    ASSERT_TRUE(layout) << row.layout << ": " << layout.error();
    const auto typed = text_keys(*layout, row.text);
    ASSERT_FALSE(typed) << row.layout << " " << row.text;
    EXPECT_EQ(typed.error(), row.refusal) << row.layout << " " << row.text;
  }
}

struct NameRefusalRow {
  std::string name;
  std::string refusal;
};

TEST(XkbLayoutTest, RefusesUnknownAndUnsafeNamesBeforeCompilingThem) {
  const std::string not_a_name =
      "a layout name is LAYOUT or LAYOUT:VARIANT of letters, digits, '-' and '_', at most 64 bytes";
  const std::vector<NameRefusalRow> rows{
      {"xx",
       "unknown layout 'xx': xkb-data names the layouts (localectl list-x11-keymap-layouts, xkbcli list)"},
      {"xx:intl",
       "unknown layout 'xx': xkb-data names the layouts (localectl list-x11-keymap-layouts, xkbcli list)"},
      {"de:azerty",
       "unknown variant 'azerty' of layout 'de': xkb-data names the variants (localectl "
       "list-x11-keymap-variants "
       "de, xkbcli list)"},
      // Each of these would steer libxkbcommon to another file, or is no name at all.
      {"", not_a_name},
      {"../de", not_a_name},
      {"/usr/share/X11/xkb/symbols/de", not_a_name},
      {"de(nodeadkeys)", not_a_name},
      {"de:", not_a_name},
      {":de", not_a_name},
      {"de:nodeadkeys:x", not_a_name},
      {"de,fr", not_a_name},
      {"de fr", not_a_name},
      {"de\nfr", not_a_name},
      {std::string("de\0x", 4), not_a_name},
      {"d\xC3\xA9", not_a_name},
      {std::string(65, 'a'), not_a_name},
  };
  for (const auto& row : rows) {
    const auto layout = compile_xkb_layout(row.name);
    ASSERT_FALSE(layout) << row.name;
    EXPECT_EQ(layout.error(), row.refusal) << row.name;
  }
  // The longest name allowed reaches libxkbcommon, which knows no such layout.
  const std::string longest(64, 'a');
  EXPECT_EQ(compile_xkb_layout(longest).error().rfind("unknown layout '" + longest + "'", 0), 0U);
}

// Standard error, read back: what was written to descriptor 2 while it lived.
class CapturedStandardError {
 public:
  CapturedStandardError() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~CapturedStandardError() {
    restore();
    std::fclose(file_);
  }

  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(char(c));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

TEST(XkbLayoutTest, LibxkbcommonsOwnLogNeverReachesTheConsole) {
  // Even asked for its most verbose log, as a user's environment may ask.
  ::setenv("XKB_LOG_LEVEL", "debug", 1);
  ::setenv("XKB_LOG_VERBOSITY", "10", 1);
  CapturedStandardError captured;
  const bool compiled = compile_xkb_layout("de").has_value();
  const bool unknown_layout = !compile_xkb_layout("xx").has_value();
  const bool unknown_variant = !compile_xkb_layout("de:azerty").has_value();
  const std::string written = captured.text();
  ::unsetenv("XKB_LOG_LEVEL");
  ::unsetenv("XKB_LOG_VERBOSITY");
  EXPECT_TRUE(compiled && unknown_layout && unknown_variant);
  EXPECT_EQ(written.substr(0, 400), "");  // the start of it is enough to see
}

}  // namespace
}  // namespace keys
