// The key names of chords, the US layout and durations, as the reports a host receives.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/hex.hpp"
#include "keys/duration_text.hpp"
#include "keys/key_names.hpp"
#include "keys/layout_text.hpp"
#include "keys/us_layout.hpp"

namespace keys {
namespace {

using device_service::Bytes;
using device_service::KeyboardReport;
using device_service::test_support::operator""_hex;

// Fixes the layout so that this has the same signature as us_chords: one string_view in, reports
// or a Refusal out. RefusalRow holds either of them as a plain function pointer, so the two
// signatures must stay alike.
std::expected<std::vector<KeyboardReport>, Refusal> us_text(std::string_view text) {
  return text_keys(us_layout(), text);
}

// Calls parse_chords without a layout, where names are US positions. The wrapper is needed because
// parse_chords can also be called with a layout as a second argument, and RefusalRow::parse takes
// the text alone.
std::expected<std::vector<KeyboardReport>, Refusal> us_chords(std::string_view chords) {
  return parse_chords(chords);
}

// Copies the report into Bytes so that it compares directly with the _hex rows. Byte 0 holds the
// modifier bits, byte 1 stays 00 in these tables, and bytes 2 to 7 hold up to six key codes.
Bytes wire(const KeyboardReport& report) {
  const auto form = report.wire_form();
  return Bytes(form.begin(), form.end());
}

// Converts one for one and in order, so comparing the result with a row's reports checks their
// number and sequence as well as their bytes.
std::vector<Bytes> wires(const std::vector<KeyboardReport>& reports) {
  std::vector<Bytes> out;
  for (const auto& report : reports) out.push_back(wire(report));
  return out;
}

// One character and the whole report expected for it. Characters that share a key differ only in
// the first byte: '1' is 00 00 1E and '!' is 02 00 1E.
struct CharacterRow {
  char character;
  Bytes report;
};

// Every printable ASCII character, Shift (02) where the US layout needs it.
const std::vector<CharacterRow> printable_ascii{
    {' ', "00 00 2C 00 00 00 00 00"_hex},
    {'!', "02 00 1E 00 00 00 00 00"_hex},
    {'"', "02 00 34 00 00 00 00 00"_hex},
    {'#', "02 00 20 00 00 00 00 00"_hex},
    {'$', "02 00 21 00 00 00 00 00"_hex},
    {'%', "02 00 22 00 00 00 00 00"_hex},
    {'&', "02 00 24 00 00 00 00 00"_hex},
    {'\'', "00 00 34 00 00 00 00 00"_hex},
    {'(', "02 00 26 00 00 00 00 00"_hex},
    {')', "02 00 27 00 00 00 00 00"_hex},
    {'*', "02 00 25 00 00 00 00 00"_hex},
    {'+', "02 00 2E 00 00 00 00 00"_hex},
    {',', "00 00 36 00 00 00 00 00"_hex},
    {'-', "00 00 2D 00 00 00 00 00"_hex},
    {'.', "00 00 37 00 00 00 00 00"_hex},
    {'/', "00 00 38 00 00 00 00 00"_hex},
    {'0', "00 00 27 00 00 00 00 00"_hex},
    {'1', "00 00 1E 00 00 00 00 00"_hex},
    {'2', "00 00 1F 00 00 00 00 00"_hex},
    {'3', "00 00 20 00 00 00 00 00"_hex},
    {'4', "00 00 21 00 00 00 00 00"_hex},
    {'5', "00 00 22 00 00 00 00 00"_hex},
    {'6', "00 00 23 00 00 00 00 00"_hex},
    {'7', "00 00 24 00 00 00 00 00"_hex},
    {'8', "00 00 25 00 00 00 00 00"_hex},
    {'9', "00 00 26 00 00 00 00 00"_hex},
    {':', "02 00 33 00 00 00 00 00"_hex},
    {';', "00 00 33 00 00 00 00 00"_hex},
    {'<', "02 00 36 00 00 00 00 00"_hex},
    {'=', "00 00 2E 00 00 00 00 00"_hex},
    {'>', "02 00 37 00 00 00 00 00"_hex},
    {'?', "02 00 38 00 00 00 00 00"_hex},
    {'@', "02 00 1F 00 00 00 00 00"_hex},
    {'A', "02 00 04 00 00 00 00 00"_hex},
    {'B', "02 00 05 00 00 00 00 00"_hex},
    {'C', "02 00 06 00 00 00 00 00"_hex},
    {'D', "02 00 07 00 00 00 00 00"_hex},
    {'E', "02 00 08 00 00 00 00 00"_hex},
    {'F', "02 00 09 00 00 00 00 00"_hex},
    {'G', "02 00 0A 00 00 00 00 00"_hex},
    {'H', "02 00 0B 00 00 00 00 00"_hex},
    {'I', "02 00 0C 00 00 00 00 00"_hex},
    {'J', "02 00 0D 00 00 00 00 00"_hex},
    {'K', "02 00 0E 00 00 00 00 00"_hex},
    {'L', "02 00 0F 00 00 00 00 00"_hex},
    {'M', "02 00 10 00 00 00 00 00"_hex},
    {'N', "02 00 11 00 00 00 00 00"_hex},
    {'O', "02 00 12 00 00 00 00 00"_hex},
    {'P', "02 00 13 00 00 00 00 00"_hex},
    {'Q', "02 00 14 00 00 00 00 00"_hex},
    {'R', "02 00 15 00 00 00 00 00"_hex},
    {'S', "02 00 16 00 00 00 00 00"_hex},
    {'T', "02 00 17 00 00 00 00 00"_hex},
    {'U', "02 00 18 00 00 00 00 00"_hex},
    {'V', "02 00 19 00 00 00 00 00"_hex},
    {'W', "02 00 1A 00 00 00 00 00"_hex},
    {'X', "02 00 1B 00 00 00 00 00"_hex},
    {'Y', "02 00 1C 00 00 00 00 00"_hex},
    {'Z', "02 00 1D 00 00 00 00 00"_hex},
    {'[', "00 00 2F 00 00 00 00 00"_hex},
    {'\\', "00 00 31 00 00 00 00 00"_hex},
    {']', "00 00 30 00 00 00 00 00"_hex},
    {'^', "02 00 23 00 00 00 00 00"_hex},
    {'_', "02 00 2D 00 00 00 00 00"_hex},
    {'`', "00 00 35 00 00 00 00 00"_hex},
    {'a', "00 00 04 00 00 00 00 00"_hex},
    {'b', "00 00 05 00 00 00 00 00"_hex},
    {'c', "00 00 06 00 00 00 00 00"_hex},
    {'d', "00 00 07 00 00 00 00 00"_hex},
    {'e', "00 00 08 00 00 00 00 00"_hex},
    {'f', "00 00 09 00 00 00 00 00"_hex},
    {'g', "00 00 0A 00 00 00 00 00"_hex},
    {'h', "00 00 0B 00 00 00 00 00"_hex},
    {'i', "00 00 0C 00 00 00 00 00"_hex},
    {'j', "00 00 0D 00 00 00 00 00"_hex},
    {'k', "00 00 0E 00 00 00 00 00"_hex},
    {'l', "00 00 0F 00 00 00 00 00"_hex},
    {'m', "00 00 10 00 00 00 00 00"_hex},
    {'n', "00 00 11 00 00 00 00 00"_hex},
    {'o', "00 00 12 00 00 00 00 00"_hex},
    {'p', "00 00 13 00 00 00 00 00"_hex},
    {'q', "00 00 14 00 00 00 00 00"_hex},
    {'r', "00 00 15 00 00 00 00 00"_hex},
    {'s', "00 00 16 00 00 00 00 00"_hex},
    {'t', "00 00 17 00 00 00 00 00"_hex},
    {'u', "00 00 18 00 00 00 00 00"_hex},
    {'v', "00 00 19 00 00 00 00 00"_hex},
    {'w', "00 00 1A 00 00 00 00 00"_hex},
    {'x', "00 00 1B 00 00 00 00 00"_hex},
    {'y', "00 00 1C 00 00 00 00 00"_hex},
    {'z', "00 00 1D 00 00 00 00 00"_hex},
    {'{', "02 00 2F 00 00 00 00 00"_hex},
    {'|', "02 00 31 00 00 00 00 00"_hex},
    {'}', "02 00 30 00 00 00 00 00"_hex},
    {'~', "02 00 35 00 00 00 00 00"_hex},
};

// Checks the table twice: each character alone through us_key, then all of them as one text
// through text_keys. The second pass shows that the text form agrees with the single keys and
// keeps their order.
TEST(UsLayoutTest, TypesEveryPrintableAsciiCharacterAsAUsKeyboardDoes) {
  // Printable ASCII runs from 0x20 to 0x7E, which is 95 characters, so a row lost from the table
  // fails here before the loop runs.
  ASSERT_EQ(printable_ascii.size(), 95U);
  std::string all;
  std::vector<Bytes> expected;
  for (const auto& row : printable_ascii) {
    const auto report = us_key(row.character);
    ASSERT_TRUE(report) << row.character;
    EXPECT_EQ(wire(*report), row.report) << row.character;
    all.push_back(row.character);
    expected.push_back(row.report);
  }
  // The text form reads a backslash as an escape: the one in the text is written twice.
  std::string escaped;
  // Only the backslash grows, so 95 characters become 96 bytes of text and must still give 95
  // reports.
  for (const char c : all) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const auto reports = us_text(escaped);
  ASSERT_TRUE(reports);
  EXPECT_EQ(wires(*reports), expected);
}

// An empty list of reports means the text is accepted and types nothing, which is not the same as
// a refusal.
struct TextRow {
  std::string_view text;
  std::vector<Bytes> reports;
};

// The C++ literals are escaped once more than the text they hold. "a\\nb" is the four characters
// a, \, n, b and gives three reports, with Enter (28) in the middle. "\\\\n" is two backslashes
// and an n: the pair is read first as one backslash (31), which leaves a plain n (11) and not
// Enter. In "aa" the two equal reports both stay, with no empty report between them.
TEST(UsLayoutTest, EscapesTypeEnterTabAndBackslash) {
  const std::vector<TextRow> rows{
      {"", {}},
      {"a\\nb", {"00 00 04 00 00 00 00 00"_hex, "00 00 28 00 00 00 00 00"_hex, "00 00 05 00 00 00 00 00"_hex}},
      {"\\t", {"00 00 2B 00 00 00 00 00"_hex}},
      {"\\\\n", {"00 00 31 00 00 00 00 00"_hex, "00 00 11 00 00 00 00 00"_hex}},
      {"aa", {"00 00 04 00 00 00 00 00"_hex, "00 00 04 00 00 00 00 00"_hex}},
  };
  for (const auto& row : rows) {
    const auto reports = us_text(row.text);
    ASSERT_TRUE(reports) << row.text;
    EXPECT_EQ(wires(*reports), row.reports) << row.text;
  }
}

// Spaces separate the chords and '+' joins the keys inside one, so the reports number as many as
// the chords.
struct ChordRow {
  std::string_view chords;
  std::vector<Bytes> reports;
};

// Modifiers combine as bits in byte 0: ctrl (01) and alt (04) give 05, and the four right-hand
// ones (10, 20, 40, 80) give F0 with no key at all. Repeats collapse: leftmeta and meta are the
// same bit 08, and a+a takes one slot. In "1+0+-+=+[+]" the signs between the pluses are key
// names, and the six keys fill every slot.
TEST(KeyNamesTest, ChordsBecomeOneReportEach) {
  const std::vector<ChordRow> rows{
      {"alt+grave", {"04 00 35 00 00 00 00 00"_hex}},
      {"ctrl+alt+delete", {"05 00 4C 00 00 00 00 00"_hex}},
      {"alt+tab enter", {"04 00 2B 00 00 00 00 00"_hex, "00 00 28 00 00 00 00 00"_hex}},
      {"  a   b ", {"00 00 04 00 00 00 00 00"_hex, "00 00 05 00 00 00 00 00"_hex}},
      {"Shift+A", {"02 00 04 00 00 00 00 00"_hex}},
      {"rightctrl+rightshift+rightalt+rightmeta", {"F0 00 00 00 00 00 00 00"_hex}},
      {"leftmeta+meta+l", {"08 00 0F 00 00 00 00 00"_hex}},
      {"a+a", {"00 00 04 00 00 00 00 00"_hex}},
      {"1+0+-+=+[+]", {"00 00 1E 27 2D 2E 2F 30"_hex}},
      {"\\ ; ' ` , . /",
       {"00 00 31 00 00 00 00 00"_hex, "00 00 33 00 00 00 00 00"_hex, "00 00 34 00 00 00 00 00"_hex,
        "00 00 35 00 00 00 00 00"_hex, "00 00 36 00 00 00 00 00"_hex, "00 00 37 00 00 00 00 00"_hex,
        "00 00 38 00 00 00 00 00"_hex}},
      {"esc backspace space capslock f1 f12 printscreen scrolllock pause insert home pageup",
       {"00 00 29 00 00 00 00 00"_hex, "00 00 2A 00 00 00 00 00"_hex, "00 00 2C 00 00 00 00 00"_hex,
        "00 00 39 00 00 00 00 00"_hex, "00 00 3A 00 00 00 00 00"_hex, "00 00 45 00 00 00 00 00"_hex,
        "00 00 46 00 00 00 00 00"_hex, "00 00 47 00 00 00 00 00"_hex, "00 00 48 00 00 00 00 00"_hex,
        "00 00 49 00 00 00 00 00"_hex, "00 00 4A 00 00 00 00 00"_hex, "00 00 4B 00 00 00 00 00"_hex}},
      {"end pagedown right left down up numlock kpslash kpenter kp1 kp0 kpdot 102nd menu",
       {"00 00 4D 00 00 00 00 00"_hex, "00 00 4E 00 00 00 00 00"_hex, "00 00 4F 00 00 00 00 00"_hex,
        "00 00 50 00 00 00 00 00"_hex, "00 00 51 00 00 00 00 00"_hex, "00 00 52 00 00 00 00 00"_hex,
        "00 00 53 00 00 00 00 00"_hex, "00 00 54 00 00 00 00 00"_hex, "00 00 58 00 00 00 00 00"_hex,
        "00 00 59 00 00 00 00 00"_hex, "00 00 62 00 00 00 00 00"_hex, "00 00 63 00 00 00 00 00"_hex,
        "00 00 64 00 00 00 00 00"_hex, "00 00 65 00 00 00 00 00"_hex}},
  };
  for (const auto& row : rows) {
    const auto reports = parse_chords(row.chords);
    // The message is only evaluated when the assertion fails, so error() is read only when there
    // is a refusal.
    ASSERT_TRUE(reports) << row.chords << ": " << reports.error().text;
    EXPECT_EQ(wires(*reports), row.reports) << row.chords;
  }
}

// The function pointer lets one table cover both grammars. The number in the refusal is a byte
// offset into the text, counted from 0.
struct RefusalRow {
  std::expected<std::vector<KeyboardReport>, Refusal> (*parse)(std::string_view);
  std::string_view text;
  Refusal refusal;
};

// The offset marks where the faulty piece begins. In "ab\\x" it is 2, the backslash and not the x.
// In "ctrl+alt+dlete" the name starts after 5 + 4 bytes, at 9. A missing name is reported where it
// should have begun: at 11 in "enter ctrl++", and at 4, the end of the text, in "alt+". The
// seventh key of "a+b+c+d+e+f+g" stands at 2 * 6 = 12.
TEST(KeyNamesTest, TextAndChordsAreRefusedWhereTheyGoWrong) {
  const std::vector<RefusalRow> rows{
      {us_text, "ab\\x", {2, "a backslash must be followed by n, t or another backslash"}},
      {us_text, "ab\\", {2, "a backslash must be followed by n, t or another backslash"}},
      {us_text, "caf\xC3\xA9", {3, "this character is not on the US layout"}},
      {us_text, "a\x01", {1, "this character is not on the US layout"}},
      {us_text, "a\x7F", {1, "this character is not on the US layout"}},
      {us_text, "a\nb", {1, "Enter and Tab are written \\n and \\t"}},
      {us_chords, "ctrl+alt+dlete", {9, "unknown key 'dlete'"}},
      {us_chords, "enter ctrl++", {11, "a key name is missing"}},
      {us_chords, "alt+", {4, "a key name is missing"}},
      {us_chords, "+a", {0, "a key name is missing"}},
      {us_chords, "a+b+c+d+e+f+g", {12, "more than 6 keys in one chord"}},
      {us_chords, "plus", {0, "unknown key 'plus'"}},
      {us_chords, "f13", {0, "unknown key 'f13'"}},
  };
  for (const auto& row : rows) {
    const auto reports = row.parse(row.text);
    ASSERT_FALSE(reports) << row.text;
    EXPECT_EQ(reports.error(), row.refusal) << row.text;
  }
}

// The unit is required except for a bare "0", so "5" is refused. Signs, fractions, inner spaces
// and other units are refused too.
TEST(DurationTextTest, TakesAWholeNumberWithAUnitUpToADay) {
  using std::chrono::milliseconds;
  EXPECT_EQ(parse_duration("0"), milliseconds{0});
  EXPECT_EQ(parse_duration("250ms"), milliseconds{250});
  EXPECT_EQ(parse_duration("5s"), milliseconds{5000});
  EXPECT_EQ(parse_duration("2m"), milliseconds{120000});
  // The limit is inclusive: 24 * 3600 * 1000 = 86400000 ms passes, while 25h is refused below.
  EXPECT_EQ(parse_duration("24h"), milliseconds{86400000});
  // The last entry has twenty digits, more than 64 bits can hold, and must be refused instead of
  // wrapping round to a small duration.
  for (const std::string_view refused : {"", "5", "s", "-1s", "1.5s", "25h", "1d", "5 s", "99999999999999999999ms"}) {
    EXPECT_EQ(parse_duration(refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace keys
