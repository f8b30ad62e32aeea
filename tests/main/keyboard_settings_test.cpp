#include "main/keyboard_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/key_chord.hpp"

namespace tapwick {
namespace {

using device_service::KeyboardReport;
using std::chrono::milliseconds;

TEST(KeyboardSettingsTest, ChordIsTheDefaultNoneOrOneChord) {
  const KeyboardReport today = chord_report();
  EXPECT_EQ(chord_setting(std::nullopt, today).value(), today);
  // The default is nullopt here, so the chord can only have come from the text. The next check
  // turns this round: none wins over a default chord.
  EXPECT_EQ(chord_setting("alt+grave", std::nullopt).value(), today);
  EXPECT_EQ(chord_setting("none", today).value(), std::nullopt);
  // Positions count from 1: "shift+" takes six characters, so the unknown name starts at 7.
  EXPECT_EQ(chord_setting("shift+f13x", today).error(),
            "TAPWICK_CHORD must be one chord of key names joined by '+', as alt+grave or ctrl+alt+delete, or "
            "none, not 'shift+f13x' (at character 7: unknown key 'f13x')");
  // One chord only: a blank is no part of the grammar of one chord.
  EXPECT_FALSE(chord_setting("alt+tab enter", today));
  EXPECT_FALSE(chord_setting("", today));
}

TEST(KeyboardSettingsTest, PeriodIsFrom100MillisecondsToADay) {
  EXPECT_EQ(period_setting(std::nullopt, milliseconds{5000}).value(), milliseconds{5000});
  EXPECT_EQ(period_setting("100ms", milliseconds{5000}).value(), milliseconds{100});
  EXPECT_EQ(period_setting("24h", milliseconds{5000}).value(), milliseconds{86400000});
  EXPECT_EQ(period_setting("2m", milliseconds{5000}).value(), milliseconds{120000});
  // 99ms and 25h lie just outside the two ends of the range, 5 has no unit, and 1.5s is not a
  // whole number.
  for (const char* refused : {"99ms", "0", "5", "25h", "1.5s", ""}) {
    const auto period = period_setting(refused, milliseconds{5000});
    ASSERT_FALSE(period) << refused;
    EXPECT_EQ(period.error(), "TAPWICK_PERIOD must be a whole number with the unit ms, s, m or h, from 100ms to "
                              "24h, as 5s or 250ms, not '" + std::string(refused) + "'");
  }
}

TEST(KeyboardSettingsTest, KeyboardsAreTheDefaultUnsetElseFrom1To1024) {
  EXPECT_EQ(keyboards_setting(std::nullopt, 3).value(), 3u);
  EXPECT_EQ(keyboards_setting("1", 1).value(), 1u);
  EXPECT_EQ(keyboards_setting("0256", 1).value(), 256u);
  EXPECT_EQ(keyboards_setting("1024", 1).value(), 1024u);
  for (const char* refused : {"0", "1025", "", "+4", "-1", "4 ", "four", "18446744073709551617"}) {
    const auto keyboards = keyboards_setting(refused, 1);
    ASSERT_FALSE(keyboards) << refused;
    EXPECT_EQ(keyboards.error(),
              "TAPWICK_KEYBOARDS must be a whole number of keyboards from 1 to 1024, not '" + std::string(refused) + "'");
  }
}

TEST(KeyboardSettingsTest, ControlIsAPathWhenSet) {
  EXPECT_EQ(control_setting(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(control_setting("/run/tapwick/control").value(), std::optional<std::string>("/run/tapwick/control"));
  EXPECT_EQ(control_setting("").error(), "TAPWICK_CONTROL must be the path of the control socket, not empty");
}

TEST(KeyboardSettingsTest, PaceIsFrom0To10Seconds) {
  EXPECT_EQ(pace_setting(std::nullopt, default_pace).value(), milliseconds{10});
  EXPECT_EQ(pace_setting("0", default_pace).value(), milliseconds{0});
  EXPECT_EQ(pace_setting("10s", default_pace).value(), milliseconds{10000});
  for (const char* refused : {"11s", "fast", "-1ms", ""}) {
    const auto pace = pace_setting(refused, default_pace);
    ASSERT_FALSE(pace) << refused;
    EXPECT_EQ(pace.error(), "TAPWICK_PACE must be 0 or a whole number with the unit ms, s or m, up to 10s, as 10ms, "
                            "not '" + std::string(refused) + "'");
  }
}

TEST(KeyboardSettingsTest, LayoutIsNoneUnsetAndRefusedByNameWhenUnknown) {
  EXPECT_EQ(layout_setting(std::nullopt).value(), nullptr);
  EXPECT_EQ(layout_setting("us").value()->name(), "us");
  const auto unknown = layout_setting("no-such-layout");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("TAPWICK_LAYOUT must be a keyboard layout, optionally with a variant after "
                                          "a colon, as us, de or ch:fr, not 'no-such-layout' (unknown layout"))
      << unknown.error();
}

}  // namespace
}  // namespace tapwick
