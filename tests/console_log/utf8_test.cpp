#include "console_log/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace console_log {
namespace {

struct DecodeCase {
  std::string bytes;
  std::optional<char32_t> code_point = std::nullopt;  // nullopt: refused
  std::size_t length = 0;
};

// Each form's shortest and longest values, and the invalid forms around them.
const std::vector<DecodeCase> decode_cases{
    {"A", U'A', 1},
    {std::string("\0", 1), U'\0', 1},
    {"\x7F", 0x7F, 1},
    {"\xC2\x80", 0x80, 2},
    {"\xDF\xBF", 0x7FF, 2},
    {"\xE0\xA0\x80", 0x800, 3},
    {"\xED\x9F\xBF", 0xD7FF, 3},
    {"\xEE\x80\x80", 0xE000, 3},
    {"\xEF\xBF\xBF", 0xFFFF, 3},
    {"\xF0\x90\x80\x80", 0x10000, 4},
    {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
    {"\xC3\xA9tail", 0xE9, 2},  // only the first character is taken
    {""},
    {"\x80"},  // lone continuation byte
    {"\xBF"},
    {"\xC3"},  // cut short
    {"\xF0\x9F\x98"},
    {"\xC3\x41"},      // continuation missing
    {"\xE2\x28\xA1"},  // continuation missing in the middle
    {"\xC0\xAF"},      // overlong '/'
    {"\xC1\xBF"},
    {"\xE0\x9F\xBF"},      // overlong, three bytes
    {"\xF0\x8F\xBF\xBF"},  // overlong, four bytes
    {"\xED\xA0\x80"},      // encoded surrogates
    {"\xED\xBF\xBF"},
    {"\xF4\x90\x80\x80"},  // beyond U+10FFFF
    {"\xF5\x80\x80\x80"},
    {"\xF8\x88\x80\x80\x80"},  // five- and six-byte forms
    {"\xFC\x84\x80\x80\x80\x80"},
    {"\xFE"},
    {"\xFF"},
};

TEST(Utf8Test, DecodesTheFirstCharacterOrRefusesIt) {
  for (const auto& [bytes, code_point, length] : decode_cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const auto decoded = decode_utf8_character(bytes);
    ASSERT_EQ(decoded.has_value(), code_point.has_value());
    if (!decoded) continue;
    EXPECT_EQ(decoded->code_point, *code_point);
    EXPECT_EQ(decoded->length, length);
  }
}

TEST(Utf8Test, TextIsValidOnlyWhenEveryCharacterIs) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("info,tapwick=debug/key"));
  EXPECT_TRUE(is_valid_utf8("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"));
  EXPECT_FALSE(
      is_valid_utf8("\xFF"
                    "info"));
  EXPECT_FALSE(is_valid_utf8("info\xC3"));                // cut short at the end
  EXPECT_FALSE(is_valid_utf8("A\xC3\xA9\xED\xA0\x80z"));  // a surrogate after a valid character
  EXPECT_FALSE(is_valid_utf8("\xC3\xA9\xA9"));            // a continuation byte too many
}

}  // namespace
}  // namespace console_log
