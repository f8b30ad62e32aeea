/*
 * Checks how the text of TAPWICK_LOG becomes a filter and which records that filter admits. Each
 * row of the table goes through read_logging_setup with a fake environment; then the warnings, the
 * directives held, the overall limit and the verdicts on sample records are compared in turn. A
 * wrong verdict can thus be traced either to parsing or to matching. The last test builds a
 * LogFilter directly to pin the order of its directives.
 */
#include "console_log/log_filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console_log/logging_setup.hpp"
#include "fake_environment.hpp"

namespace console_log {
namespace {

using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Matcher;
using ::testing::StartsWith;

// The directive with the longest matching prefix decides alone, whether it is stricter or looser
// than the others. Under "tap=off,tapwick=info" an Info record of tapwick is shown, while an Error
// of tapper falls to tap=off and is hidden. A target that no directive matches is hidden even at
// Error, as device_service is under "tapwick=info".
struct Probe {
  LogLevel level;
  // Compared with the prefix as plain, case-sensitive text, with no regard for :: boundaries: tap
  // also covers tapper, and Tapwick does not cover tapwick.
  std::string_view target;
  // The pattern is searched for here and not in the target, and it comes on top of the level
  // check. With "info/key" the message "HID key up" passes at Info, but "key" at Debug does not.
  std::string_view message;
  bool shown;
};

struct FilterCase {
  // Entries are separated by commas, and a slash starts the message pattern. A lone word is a
  // level if it names one, in upper or lower case; otherwise it is a target at Trace, so
  // "3,warning" gives two targets. An empty level, as in "tapwick=", means Trace too. White space
  // is trimmed around an entry and before the level, but "tapwick =debug" keeps the space in its
  // target and so misses tapwick.
  std::optional<std::string> value;  // of the filter variable; nullopt: unset
  // The extent of what is dropped depends on the mistake. A bad entry goes alone, so "a=b=c ,
  // tapwick=info" still yields tapwick. A second slash voids the whole text and brings back the
  // default. A bad pattern leaves the directives in force with no pattern. When there are several
  // warnings, they come in the order of the text.
  std::vector<Matcher<const std::string&>> warnings;
  // Shorter prefixes come first, whatever the order in the text. A repeated target is held once
  // with its last level, so "info,warn" leaves only Warn.
  std::vector<FilterDirective> directives;  // as held, in matching order
  // The loosest level among the directives held, which need not be the one without a target. A
  // replaced directive no longer counts: "abc=debug,xyz=info,abc=warn" gives Info, not Debug.
  LevelLimit max_limit;
  // May be empty where the row is only about parsing.
  std::vector<Probe> probes;
};

// Applies when no directive is left: unset, blank, only commas, or nothing valid. It must stay
// above filter_cases, which copies it, because globals in one source file are initialised in the
// order of their definition; placed below, it would be copied while still empty.
const std::vector<FilterDirective> default_error{{std::nullopt, LevelLimit::Error}};

// The string converts to a matcher for exact equality. Rows with a bad pattern use StartsWith
// instead, leaving the text of the regex error open.
Matcher<const std::string&> warning(const std::string& detail) {
  return "warning: " + detail + ", ignoring it\n";
}

// Every record of the program and of the service, at every level.
const std::vector<FilterCase> filter_cases{
    {std::nullopt,
     {},
     default_error,
     LevelLimit::Error,
     {{LogLevel::Error, "tapwick", "m", true},
      {LogLevel::Error, "device_service", "m", true},
      {LogLevel::Warn, "device_service", "m", false}}},
    {"", {}, default_error, LevelLimit::Error, {{LogLevel::Warn, "tapwick", "m", false}}},
    {" , ,, ", {}, default_error, LevelLimit::Error, {{LogLevel::Error, "tapwick", "m", true}}},
    {"\xff"
     "info",
     {},
     default_error,
     LevelLimit::Error,
     {{LogLevel::Info, "tapwick", "m", false}}},
    {"off",
     {},
     {{std::nullopt, LevelLimit::Off}},
     LevelLimit::Off,
     {{LogLevel::Error, "tapwick", "m", false}}},
    {"info",
     {},
     {{std::nullopt, LevelLimit::Info}},
     LevelLimit::Info,
     {{LogLevel::Info, "tapwick", "Simulate a key event", true},
      {LogLevel::Warn, "device_service::messages", "m", true},
      {LogLevel::Debug, "tapwick", "m", false}}},
    {"tapwick=info",
     {},
     {{"tapwick", LevelLimit::Info}},
     LevelLimit::Info,
     {{LogLevel::Info, "tapwick", "m", true},
      {LogLevel::Warn, "device_service", "m", false},
      {LogLevel::Error, "device_service", "m", false}}},
    {"warn,tapwick=trace",
     {},
     {{std::nullopt, LevelLimit::Warn}, {"tapwick", LevelLimit::Trace}},
     LevelLimit::Trace,
     {{LogLevel::Trace, "tapwick", "m", true},
      {LogLevel::Warn, "device_service::hid_keyboard", "m", true},
      {LogLevel::Info, "device_service", "m", false}}},
    {"tapwick=verbose",
     {warning("invalid logging spec 'verbose'")},
     default_error,
     LevelLimit::Error,
     {{LogLevel::Error, "tapwick", "m", true}, {LogLevel::Warn, "tapwick", "m", false}}},
    {"verbose",
     {},
     {{"verbose", LevelLimit::Trace}},
     LevelLimit::Trace,
     {{LogLevel::Error, "tapwick", "m", false}, {LogLevel::Trace, "verbose::x", "m", true}}},
    {"DEBUG,tapwick=Info",
     {},
     {{std::nullopt, LevelLimit::Debug}, {"tapwick", LevelLimit::Info}},
     LevelLimit::Debug,
     {}},
    {"3,warning", {}, {{"3", LevelLimit::Trace}, {"warning", LevelLimit::Trace}}, LevelLimit::Trace, {}},
    // The later directive takes the earlier one's place, ahead of one of equal length written between.
    {"abc=debug,xyz=info,abc=warn",
     {},
     {{"abc", LevelLimit::Warn}, {"xyz", LevelLimit::Info}},
     LevelLimit::Info,
     {{LogLevel::Info, "abc", "m", false}}},
    {"info,warn", {}, {{std::nullopt, LevelLimit::Warn}}, LevelLimit::Warn, {}},
    {"tapwick=info,=debug",
     {},
     {{"", LevelLimit::Debug}, {"tapwick", LevelLimit::Info}},
     LevelLimit::Debug,
     {{LogLevel::Debug, "device_service", "m", true}, {LogLevel::Debug, "tapwick", "m", false}}},
    {"tap=off,tapwick=info",
     {},
     {{"tap", LevelLimit::Off}, {"tapwick", LevelLimit::Info}},
     LevelLimit::Info,
     {{LogLevel::Info, "tapwick", "m", true}, {LogLevel::Error, "tapper", "m", false}}},
    {"trace,tapwick=error",
     {},
     {{std::nullopt, LevelLimit::Trace}, {"tapwick", LevelLimit::Error}},
     LevelLimit::Trace,
     {{LogLevel::Info, "tapwick", "m", false},
      {LogLevel::Error, "tapwick", "m", true},
      {LogLevel::Trace, "device_service", "m", true}}},
    {"device_service=warn",
     {},
     {{"device_service", LevelLimit::Warn}},
     LevelLimit::Warn,
     {{LogLevel::Warn, "device_service::hid_keyboard", "m", true},
      {LogLevel::Info, "device_service::messages", "m", false},
      {LogLevel::Error, "tapwick", "m", false}}},
    {"Tapwick=info",
     {},
     {{"Tapwick", LevelLimit::Info}},
     LevelLimit::Info,
     {{LogLevel::Info, "tapwick", "m", false}}},
    {" tapwick=debug ",
     {},
     {{"tapwick", LevelLimit::Debug}},
     LevelLimit::Debug,
     {{LogLevel::Debug, "tapwick", "m", true}}},
    {"tapwick =debug",
     {},
     {{"tapwick ", LevelLimit::Debug}},
     LevelLimit::Debug,
     {{LogLevel::Error, "tapwick", "m", false}}},
    {"tapwick= debug\t", {}, {{"tapwick", LevelLimit::Debug}}, LevelLimit::Debug, {}},
    {"tapwick=", {}, {{"tapwick", LevelLimit::Trace}}, LevelLimit::Trace, {}},
    {"a=b=c , tapwick=info",
     {warning("invalid logging spec 'a=b=c'")},
     {{"tapwick", LevelLimit::Info}},
     LevelLimit::Info,
     {}},
    {"info/key",
     {},
     {{std::nullopt, LevelLimit::Info}},
     LevelLimit::Info,
     {{LogLevel::Info, "tapwick", "Simulate a key event", true},
      {LogLevel::Info, "device_service::hid_keyboard", "HID key up", true},
      {LogLevel::Info, "device_service", "Got connection from 10.0.0.1:4000", false},
      {LogLevel::Info, "keyboard", "target is not searched", false},
      {LogLevel::Debug, "tapwick", "key", false}}},
    {"info/^HID k.y (up|down)$",
     {},
     {{std::nullopt, LevelLimit::Info}},
     LevelLimit::Info,
     {{LogLevel::Info, "x", "HID key down", true}, {LogLevel::Info, "x", "a HID key down", false}}},
    {"info/a/b",
     {warning("invalid logging spec 'info/a/b' (too many '/'s)")},
     default_error,
     LevelLimit::Error,
     {{LogLevel::Info, "tapwick", "a", false}}},
    {"info/(",
     {AllOf(StartsWith("warning: invalid regex filter - "), EndsWith(", ignoring it\n"))},
     {{std::nullopt, LevelLimit::Info}},
     LevelLimit::Info,
     {{LogLevel::Info, "tapwick", "no pattern applies", true}}},
    {"x=loud,info/(",
     {warning("invalid logging spec 'loud'"), StartsWith("warning: invalid regex filter - ")},
     {{std::nullopt, LevelLimit::Info}},
     LevelLimit::Info,
     {}},
    {"/",
     {},
     default_error,
     LevelLimit::Error,
     {{LogLevel::Error, "tapwick", "any text", true}, {LogLevel::Warn, "tapwick", "m", false}}},
    // The pattern is taken as written, white space included.
    {"info/ key",
     {},
     {{std::nullopt, LevelLimit::Info}},
     LevelLimit::Info,
     {{LogLevel::Info, "t", "HID key", true}, {LogLevel::Info, "t", "keyboard", false}}},
};

TEST(LogFilterTest, FilterVariableGivesDirectivesWarningsAndVerdicts) {
  for (const auto& test : filter_cases) {
    // Keeps an unset variable apart from an empty one in the failure text.
    SCOPED_TRACE(test.value ? "TAPWICK_LOG='" + *test.value + "'" : "TAPWICK_LOG unset");
    std::map<std::string, std::string> variables;
    if (test.value) variables["TAPWICK_LOG"] = *test.value;
    const LoggingSetup setup = read_logging_setup(fake_environment(variables), false);

    // The number of warnings must match as well, so a row with an empty list demands silence.
    EXPECT_THAT(setup.warnings, ElementsAreArray(test.warnings));
    EXPECT_EQ(setup.filter.directives(), test.directives);
    EXPECT_EQ(setup.filter.max_limit(), test.max_limit);
    for (const auto& probe : test.probes) {
      const LogRecord record{probe.level, probe.target, probe.message};
      EXPECT_EQ(setup.filter.admits(record), probe.shown)
          << "level " << static_cast<int>(probe.level) << " target '" << probe.target << "' message '"
          << probe.message << "'";
    }
  }
}

TEST(LogFilterTest, DirectivesOfEqualPrefixLengthKeepTheirWrittenOrder) {
  // The prefixes have lengths 2, 1, 2 and none, so they are held as none, a, bb, cc. The two of
  // length 2 must not change places, which takes a stable sort. The null pointer means that no
  // message pattern applies.
  const LogFilter filter({{"bb", LevelLimit::Info},
                          {"a", LevelLimit::Warn},
                          {"cc", LevelLimit::Debug},
                          {std::nullopt, LevelLimit::Error}},
                         nullptr);
  EXPECT_EQ(filter.directives(), (std::vector<FilterDirective>{{std::nullopt, LevelLimit::Error},
                                                               {"a", LevelLimit::Warn},
                                                               {"bb", LevelLimit::Info},
                                                               {"cc", LevelLimit::Debug}}));
}

}  // namespace
}  // namespace console_log
