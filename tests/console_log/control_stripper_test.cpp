/*
 * Checks the removal of terminal escape sequences and other control characters from text. One
 * function shortens a whole string in place, the other measures the control found at a single
 * position. Both must agree on where a sequence ends, including one that is broken off or never
 * finished.
 */
#include "console_log/control_stripper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace console_log {
namespace {

using namespace std::string_literals;

std::string stripped(std::string text) {
  // strip_controls compacts the text in place and returns its new length; without the resize,
  // leftover bytes would remain at the end.
  text.resize(strip_controls(text));
  return text;
}

TEST(ControlStripperTest, RemovesEscapeSequencesAndNonWhiteSpaceControls) {
  // Some literals are split because a hex escape takes in every hex digit after it: \x1b directly
  // before 7b would be read as one number. The s suffix keeps the text after the embedded nul,
  // which a plain C string would cut off.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain text", "plain text"},
      {"\x1b[1m\x1b[31mred\x1b[0m", "red"},
      {"a\x1b[38;5;196mb", "ab"},
      {"a\x1b]0;window title\x07"
       "b",
       "ab"},
      {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"a\x1bPq#0\x1b\\b", "ab"},
      {"a\x1b(Bb", "ab"},
      {"a\x1b"
       "7b\x1b"
       "8c",
       "abc"},
      {"tab\there\nlf\fff\rcr", "tab\there\nlf\fff\rcr"},
      {"nul\0bel\x07"
       "bs\x08"
       "vt\x0b"
       "del\x7f"
       "end"s,
       "nulbelbsvtdelend"},
      {"caf\xc3\xa9 \xe2\x82\xac \xc2\x9b", "caf\xc3\xa9 \xe2\x82\xac \xc2\x9b"},
      // A control sequence broken off by a byte that cannot belong to it ends there.
      {"a\x1b[12\nb", "a\nb"},
      {"unfinished\x1b", "unfinished"},
      {"unfinished\x1b[", "unfinished"},
      {"unfinished\x1b]title", "unfinished"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(stripped(input), expected) << "input: " << testing::PrintToString(input);
  }
}

// The length is measured from the given position, which a caller walking a line stands at.
TEST(ControlStripperTest, ControlLengthCoversWhatPlainOutputRemovesThere) {
  struct Case {
    std::string text;
    std::size_t at;
    std::size_t length;
  };
  // Zero means that nothing is removed there, as for a letter or a tab. The broken sequence counts
  // 4 bytes, ESC, [, 1 and 2, and leaves the newline; the title counts 6 because its closing bell
  // belongs to it.
  const std::vector<Case> cases{
      {"abc", 1, 0},
      {"a\tb", 1, 0},
      {"a\x01b", 1, 1},
      {"a\x7f", 1, 1},
      {"ab\x1b[31mc", 2, 5},
      {"a\x1b[12\nb", 1, 4},
      {"a\x1b]0;t\x07"
       "b",
       1, 6},
      {"a\x1b(Bb", 1, 3},
      {"a\x1b", 1, 1},
  };
  for (const auto& [text, at, length] : cases) {
    EXPECT_EQ(control_length(text, at), length) << testing::PrintToString(text) << " at " << at;
  }
}

}  // namespace
}  // namespace console_log
