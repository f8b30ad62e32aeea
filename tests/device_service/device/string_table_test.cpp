/*
 * Tests the table that gives USB strings their one-byte indexes. Adding a text checks its encoding
 * and length first and then returns the lowest free index or an error message; removing returns
 * the old text and frees its index for the next add. Index 0 is not handed out.
 */
#include "device_service/device/string_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace device_service {
namespace {

TEST(StringTableTest, HandsOutTheLowestFreeIndex) {
  StringTable table;
  EXPECT_EQ(table.add("one"), 1);
  EXPECT_EQ(table.add("two"), 2);
  EXPECT_EQ(table.add("three"), 3);
  EXPECT_EQ(table.remove(2), "two");
  // Removing an index that is already free is harmless and returns nothing.
  EXPECT_EQ(table.remove(2), std::nullopt);
  EXPECT_EQ(table.get(2), std::nullopt);
  EXPECT_EQ(table.add("again"), 2);
  EXPECT_EQ(table.add("four"), 4);
  EXPECT_EQ(table.get(2), "again");
  EXPECT_EQ(table.get(0), std::nullopt);
}

TEST(StringTableTest, FullTableRefusesUntilAnIndexIsFreed) {
  StringTable table;
  // Fills indexes 1 to 254 in order; 255 stays unused even when the table is full.
  for (int i = 1; i <= 254; ++i) ASSERT_EQ(table.add(std::to_string(i)), i);
  EXPECT_EQ(table.add("one too many"), std::unexpected(std::string("string poll exhausted")));
  EXPECT_EQ(table.get(255), std::nullopt);
  table.remove(100);
  EXPECT_EQ(table.add("back in"), 100);
}

TEST(StringTableTest, LimitCountsUtf16CodeUnitsNotBytesOrCharacters) {
  StringTable table;
  const std::string too_long = "text longer than 126 UTF-16 code units";
  EXPECT_TRUE(table.add(std::string(126, 'a')).has_value());
  EXPECT_EQ(table.add(std::string(127, 'a')), std::unexpected(too_long));
  // U+00E9 is two UTF-8 bytes but one code unit.
  std::string accents;
  // 252 bytes, yet 126 code units, so exactly at the limit.
  for (int i = 0; i < 126; ++i) accents += "\xC3\xA9";
  EXPECT_TRUE(table.add(accents).has_value());
  // U+1F600 is one character but two code units.
  std::string faces;
  // 63 faces at two units each make 126, again exactly at the limit.
  for (int i = 0; i < 63; ++i) faces += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(table.add(faces).has_value());
  EXPECT_EQ(table.add(faces + "\xF0\x9F\x98\x80"), std::unexpected(too_long));
  // One ASCII letter adds a single unit, enough to reach 127.
  EXPECT_EQ(table.add(faces + "a"), std::unexpected(too_long));
}

TEST(StringTableTest, EncodesToUtf16WithSurrogatePairs) {
  // The characters take one, two, three and four UTF-8 bytes; only the last becomes two code
  // units, giving five in all.
  EXPECT_EQ(StringTable::encode("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"A\u00E9\u20AC\U0001F600");
  // The highest code point there is, one below the refused F4 90 80 80 case further down.
  EXPECT_EQ(StringTable::encode("\xF4\x8F\xBF\xBF"), u"\U0010FFFF");
  EXPECT_EQ(StringTable::encode(""), u"");
}

class InvalidUtf8Test : public testing::TestWithParam<std::string> {};

TEST_P(InvalidUtf8Test, IsRefusedAndNotStored) {
  StringTable table;
  EXPECT_EQ(table.add(GetParam()), std::unexpected(std::string("text is not valid UTF-8")));
  // Getting index 1 shows that the refused text used up no index.
  EXPECT_EQ(table.add("next"), 1);
}

// The last two cases start with F8 and FF, bytes that cannot begin any UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(Cases, InvalidUtf8Test,
                         testing::Values(std::string("\x80"),              // lone continuation byte
                                         std::string("a\xC3"),             // cut short at the end
                                         std::string("\xC3\x41"),          // continuation missing
                                         std::string("\xC0\xAF"),          // overlong '/'
                                         std::string("\xE0\x80\xAF"),      // overlong, three bytes
                                         std::string("\xED\xA0\x80"),      // encoded surrogate
                                         std::string("\xF4\x90\x80\x80"),  // beyond U+10FFFF
                                         std::string("\xF8\x88\x80\x80\x80"), std::string("\xFF")));

}  // namespace
}  // namespace device_service
