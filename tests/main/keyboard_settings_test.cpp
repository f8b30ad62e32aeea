/*
 * Checks how the raw text of each keyboard setting becomes a chord, a period or a control path, or
 * else an error that names the variable. A setting that is not there is passed as nullopt and is
 * no error: the chord and the period then take the default the caller hands in, and the control
 * path stays unset.
 */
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

TEST(KeyboardSettingsTest, ControlIsAPathWhenSet) {
  EXPECT_EQ(control_setting(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(control_setting("/run/tapwick/control").value(), std::optional<std::string>("/run/tapwick/control"));
  EXPECT_EQ(control_setting("").error(), "TAPWICK_CONTROL must be the path of the control socket, not empty");
}

}  // namespace
}  // namespace tapwick
