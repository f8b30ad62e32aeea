// Key names on a layout other than US: a one-character name is the key that types it there, with
// the modifiers of its level; every other name stays a position.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "keys/key_names.hpp"
#include "keys/layout_catalogue.hpp"
#include "support/hex.hpp"

namespace keys {
namespace {

using device_service::Bytes;
using device_service::test_support::operator""_hex;

struct ChordRow {
  std::string_view layout;
  std::string_view chords;
  std::vector<Bytes> reports;
};

TEST(LayoutKeysTest, OneCharacterNamesAreTheLayoutsKeysAndOtherNamesArePositions) {
  const std::vector<ChordRow> rows{
      {"de", "ctrl+z Ctrl+Y", {"01 00 1C 00 00 00 00 00"_hex, "01 00 1D 00 00 00 00 00"_hex}},
      {"de", "@ shift+2", {"40 00 14 00 00 00 00 00"_hex, "02 00 1F 00 00 00 00 00"_hex}},
      // '-' is where a US keyboard has '/', while the name minus keeps the US position.
      {"de",
       "- minus enter",
       {"00 00 38 00 00 00 00 00"_hex, "00 00 2D 00 00 00 00 00"_hex, "00 00 28 00 00 00 00 00"_hex}},
      {"fr", "ctrl+a é", {"01 00 14 00 00 00 00 00"_hex, "00 00 1F 00 00 00 00 00"_hex}},
      // A layout without Latin letters leaves them at their US positions, as shortcuts expect.
      {"ru", "ctrl+c", {"01 00 06 00 00 00 00 00"_hex}},
      {"us", "ctrl+z", {"01 00 1D 00 00 00 00 00"_hex}},
  };
  for (const auto& row : rows) {
    const auto layout = find_layout(row.layout);
    ASSERT_TRUE(layout) << layout.error();
    const auto reports = parse_chords(row.chords, **layout);
    ASSERT_TRUE(reports) << row.chords << ": " << reports.error().text;
    std::vector<Bytes> wires;
    for (const auto& report : *reports) {
      const auto form = report.wire_form();
      wires.emplace_back(form.begin(), form.end());
    }
    EXPECT_EQ(wires, row.reports) << row.layout << " " << row.chords;
  }
}

TEST(LayoutKeysTest, ACharacterOnlyADeadKeyTypesIsRefused) {
  const auto de = find_layout("de");
  ASSERT_TRUE(de) << de.error();
  const auto refused = parse_chords("ctrl+é", **de);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Refusal{5, "'é' is typed with a dead key on the layout de: type it as text"}));
  // On US every name is a position, and a character is no name.
  EXPECT_EQ(parse_chords("@").error(), (Refusal{0, "unknown key '@'"}));
}

}  // namespace
}  // namespace keys
