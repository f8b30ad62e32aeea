#include "type_client/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace type_client {
namespace {

using std::chrono::milliseconds;

TEST(ScriptTest, EachCommandLineIsAStepWithItsLineNumber) {
  const auto steps = parse_script(
      "# logs in\n  type root\\n\r\n\nsleep 1s\nkeys ctrl+alt+delete\nsleep 0\n"
      "layout de\npace 20ms\ntype   two  blanks\ndown shift\nup\nkeyboard 0-0-1");
  ASSERT_TRUE(steps) << steps.error();
  const std::vector<std::pair<std::size_t, ScriptStep>> expected{
      {2, SendLine{"type root\\n"}},
      {4, Sleep{milliseconds{1000}}},
      {5, SendLine{"keys ctrl+alt+delete"}},
      {6, Sleep{milliseconds{0}}},
      {7, SendLine{"layout de"}},
      {8, SendLine{"pace 20ms"}},
      {9, SendLine{"type   two  blanks"}},
      {10, SendLine{"down shift"}},
      {11, SendLine{"up"}},
      {12, SendLine{"keyboard 0-0-1"}},
  };
  ASSERT_EQ(steps->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*steps)[i].line_number, expected[i].first) << i;
    if (const auto* line = std::get_if<SendLine>(&expected[i].second)) {
      ASSERT_TRUE(std::holds_alternative<SendLine>((*steps)[i].step)) << i;
      EXPECT_EQ(std::get<SendLine>((*steps)[i].step).line, line->line);
    } else {
      ASSERT_TRUE(std::holds_alternative<Sleep>((*steps)[i].step)) << i;
      EXPECT_EQ(std::get<Sleep>((*steps)[i].step).pause, std::get<Sleep>(expected[i].second).pause);
    }
  }
}

TEST(ScriptTest, TheFirstLineThatIsNoCommandIsNamed) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"type a\nfrobnicate x\ntype b",
       "line 2: unknown command 'frobnicate': use type, keys, down, up, pace, layout, expect, keyboard, status or sleep"},
      {"sleep", "line 1: sleep takes 0 or a whole number with ms, s or m, up to 1 h: 500ms, 2s"},
      {"sleep 2h", "line 1: sleep takes 0 or a whole number with ms, s or m, up to 1 h: 500ms, 2s"},
      {"sleep 1.5s", "line 1: sleep takes 0 or a whole number with ms, s or m, up to 1 h: 500ms, 2s"},
      {"\n\nTYPE a", "line 3: unknown command 'TYPE': use type, keys, down, up, pace, layout, expect, keyboard, status or sleep"},
  };
  for (const auto& [script, error] : rows) {
    const auto steps = parse_script(script);
    ASSERT_FALSE(steps) << script;
    EXPECT_EQ(steps.error(), error);
  }
}

}  // namespace
}  // namespace type_client
