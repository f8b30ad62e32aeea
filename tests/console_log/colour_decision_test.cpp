/*
 * Settles when log output is coloured, from the environment and from whether the output is a
 * terminal. Auto is resolved through a table of variables served by fake_environment, while Always
 * and Never must come back as they went in. The words of the style variable parse to the same
 * three modes, and the near misses tried here fall back to Auto.
 */
#include "console_log/colour_decision.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_environment.hpp"

namespace console_log {
namespace {

struct ColourCase {
  std::map<std::string, std::string> environment;
  bool terminal;
  ColourMode expected;
};

TEST(ColourDecisionTest, AutoFollowsTheColourConventions) {
  using enum ColourMode;
  // A non-empty NO_COLOR beats CLICOLOR_FORCE, which in turn beats CLICOLOR=0 and a missing
  // terminal. Empty values differ by variable: NO_COLOR or CLICOLOR_FORCE set to nothing has no
  // effect, yet an empty CLICOLOR or CI still turns colour on for TERM=dumb, so presence and
  // content must be told apart.
  const std::vector<ColourCase> cases{
      {{}, true, Always},
      {{}, false, Never},
      {{{"TERM", "xterm-256color"}}, true, Always},
      {{{"TERM", "dumb"}}, true, Never},
      {{{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true, Always},
      {{{"TERM", "dumb"}, {"CLICOLOR", ""}}, true, Always},
      {{{"TERM", "dumb"}, {"CI", ""}}, true, Always},
      {{{"CLICOLOR", "0"}}, true, Never},
      {{{"CLICOLOR", "1"}}, false, Never},
      {{{"NO_COLOR", "1"}}, true, Never},
      {{{"NO_COLOR", ""}}, true, Always},
      {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, Never},
      {{{"CLICOLOR_FORCE", "1"}}, false, Always},
      {{{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, false, Always},
      {{{"CLICOLOR_FORCE", ""}}, false, Never},
      {{{"CI", "true"}}, false, Never},
  };
  for (const auto& test : cases) {
    std::string shown;
    for (const auto& [name, value] : test.environment) shown += name + "='" + value + "' ";
    SCOPED_TRACE(shown + (test.terminal ? "terminal" : "not a terminal"));
    EXPECT_EQ(resolve_colour(Auto, fake_environment(test.environment), test.terminal), test.expected);
  }
}

TEST(ColourDecisionTest, StyleVariableAlwaysAndNeverSkipTheConventions) {
  using enum ColourMode;
  // Both the variable and the terminal flag argue against the mode passed in.
  EXPECT_EQ(resolve_colour(Always, fake_environment({{"NO_COLOR", "1"}}), false), Always);
  EXPECT_EQ(resolve_colour(Never, fake_environment({{"CLICOLOR_FORCE", "1"}}), true), Never);
}

TEST(ColourDecisionTest, OnlyExactStyleWordsAreRecognised) {
  using enum ColourMode;
  EXPECT_EQ(parse_colour_style(std::nullopt), Auto);
  EXPECT_EQ(parse_colour_style("auto"), Auto);
  EXPECT_EQ(parse_colour_style("always"), Always);
  EXPECT_EQ(parse_colour_style("never"), Never);
  EXPECT_EQ(parse_colour_style("Always"), Auto);
  EXPECT_EQ(parse_colour_style("NEVER"), Auto);
  EXPECT_EQ(parse_colour_style(" never"), Auto);
}

}  // namespace
}  // namespace console_log
