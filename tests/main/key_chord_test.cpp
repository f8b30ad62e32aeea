/*
 * Checks how key presses become the bytes of a boot keyboard report: a modifier goes into byte 0,
 * byte 1 stays 0, and the other keys fill the slots from byte 2 on in press order. A table of
 * cases drives a KeyChordState through press() and compares report() with the expected bytes. The
 * last test ties the program's chord_report() to the constants in the test support code, so a
 * change to one without the other fails here.
 */
#include "main/key_chord.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/chord.hpp"

namespace tapwick {
namespace {

using Report = std::vector<std::uint8_t>;

const KeyDescription grave{0x35, std::nullopt};
// A key with a second value puts that value into byte 0 and takes no key slot: together with grave
// the report starts {4, 0, 0x35}.
const KeyDescription left_alt{0xE2, 0x04};
const KeyDescription key_a{0x04, std::nullopt};

TEST(KeyTableTest, HoldsTheTwoChordKeys) {
  EXPECT_EQ(find_key("Grave Accent and Tilde"), grave);
  EXPECT_EQ(find_key("Left Alt"), left_alt);
  EXPECT_EQ(find_key("Right Alt"), std::nullopt);
}

struct ReportCase {
  std::string name;
  std::optional<std::size_t> rollover_limit;
  std::vector<KeyDescription> presses;
  Report expected;
};

// Names the case in test names and messages, in place of its bytes.
void PrintTo(const ReportCase& row, std::ostream* out) {
  *out << row.name;
}

class KeyChordReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(KeyChordReportTest, BuildsTheBootReport) {
  const ReportCase& c = GetParam();
  KeyChordState state(c.rollover_limit);
  for (const KeyDescription& key : c.presses) state.press(key);
  EXPECT_EQ(state.report(), c.expected);
  // Without a rollover limit the report is a boot keyboard report, and the keyboard's own form
  // of it carries the same bytes.
  if (!c.rollover_limit) {
    const auto wire = state.keyboard_report().wire_form();
    EXPECT_EQ(Report(wire.begin(), wire.end()), c.expected);
  }
}

// Makes a key that is no modifier. The usage is 16 bits wide so that a case can pass 0x0135, of
// which the report keeps 0x35.
const KeyDescription key(std::uint16_t usage) {
  return {usage, std::nullopt};
}

// A rollover limit of n gives 2 + n bytes: 3 gives five bytes, and 2 gives {0, 0, 4, 5} with key 6
// dropped. Without a limit there are six slots, so the seventh key, usage 10, is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyChordReportTest,
    testing::Values(
        ReportCase{"Chord", std::nullopt, {grave, left_alt}, {4, 0, 0x35, 0, 0, 0, 0, 0}},
        ReportCase{"ChordOtherOrder", std::nullopt, {left_alt, grave}, {4, 0, 0x35, 0, 0, 0, 0, 0}},
        ReportCase{"NothingPressed", std::nullopt, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        ReportCase{"NothingPressedRolloverThree", 3, {}, {0, 0, 0, 0, 0}},
        ReportCase{"SameKeyTwiceHeldOnce", std::nullopt, {key_a, key_a}, {0, 0, 4, 0, 0, 0, 0, 0}},
        ReportCase{
            "ModifierTwiceSetsItsBitOnce", std::nullopt, {left_alt, left_alt}, {4, 0, 0, 0, 0, 0, 0, 0}},
        ReportCase{
            "KeysKeepTheirPressOrder", std::nullopt, {key(0x10), key(0x05)}, {0, 0, 0x10, 0x05, 0, 0, 0, 0}},
        ReportCase{"RolloverLimitIgnoresFurtherKeys", 2, {key(4), key(5), key(6)}, {0, 0, 4, 5}},
        ReportCase{"SixKeysFillTheReport",
                   std::nullopt,
                   {key(4), key(5), key(6), key(7), key(8), key(9), key(10)},
                   {0, 0, 4, 5, 6, 7, 8, 9}},
        ReportCase{"UsageCutToItsLowByte", std::nullopt, {key(0x0135)}, {0, 0, 0x35, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// What the tests type as the chord is the program's own.
TEST(KeyChordTest, ProgramChordIsLeftAltWithGraveAccent) {
  EXPECT_EQ(chord_report(), device_service::test_support::chord);
  const auto wire = chord_report().wire_form();
  EXPECT_EQ(Report(wire.begin(), wire.end()), device_service::test_support::chord_bytes);
}

}  // namespace
}  // namespace tapwick
