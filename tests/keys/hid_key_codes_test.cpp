// The key codes the host's kernel gives the keyboard's usages, against the kernel's own names.

#include "keys/hid_key_codes.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cstdint>
#include <vector>

namespace keys {
namespace {

struct CodeRow {
  std::uint8_t usage;
  std::uint16_t code;
};

TEST(HidKeyCodesTest, UsagesBecomeTheKernelsKeyCodes) {
  const std::vector<CodeRow> rows{
      {0x28, KEY_ENTER},
      {0x29, KEY_ESC},
      {0x2A, KEY_BACKSPACE},
      {0x2B, KEY_TAB},
      {0x2C, KEY_SPACE},
      {0x2D, KEY_MINUS},
      {0x2E, KEY_EQUAL},
      {0x2F, KEY_LEFTBRACE},
      {0x30, KEY_RIGHTBRACE},
      {0x31, KEY_BACKSLASH},
      {0x32, KEY_BACKSLASH},
      {0x33, KEY_SEMICOLON},
      {0x34, KEY_APOSTROPHE},
      {0x35, KEY_GRAVE},
      {0x36, KEY_COMMA},
      {0x37, KEY_DOT},
      {0x38, KEY_SLASH},
      {0x39, KEY_CAPSLOCK},
      {0x44, KEY_F11},
      {0x45, KEY_F12},
      {0x46, KEY_SYSRQ},
      {0x47, KEY_SCROLLLOCK},
      {0x48, KEY_PAUSE},
      {0x49, KEY_INSERT},
      {0x4A, KEY_HOME},
      {0x4B, KEY_PAGEUP},
      {0x4C, KEY_DELETE},
      {0x4D, KEY_END},
      {0x4E, KEY_PAGEDOWN},
      {0x4F, KEY_RIGHT},
      {0x50, KEY_LEFT},
      {0x51, KEY_DOWN},
      {0x52, KEY_UP},
      {0x53, KEY_NUMLOCK},
      {0x54, KEY_KPSLASH},
      {0x55, KEY_KPASTERISK},
      {0x56, KEY_KPMINUS},
      {0x57, KEY_KPPLUS},
      {0x58, KEY_KPENTER},
      {0x59, KEY_KP1},
      {0x5A, KEY_KP2},
      {0x5B, KEY_KP3},
      {0x5C, KEY_KP4},
      {0x5D, KEY_KP5},
      {0x5E, KEY_KP6},
      {0x5F, KEY_KP7},
      {0x60, KEY_KP8},
      {0x61, KEY_KP9},
      {0x62, KEY_KP0},
      {0x63, KEY_KPDOT},
      {0x64, KEY_102ND},
      {0x65, KEY_COMPOSE},
      // Outside the keys the report descriptor carries.
      {0x00, KEY_RESERVED},
      {0x03, KEY_RESERVED},
      {0x66, KEY_RESERVED},
      {0xE1, KEY_RESERVED},
  };
  for (const auto& row : rows) EXPECT_EQ(linux_key_code(row.usage), row.code) << std::hex << int(row.usage);
}

TEST(HidKeyCodesTest, LettersDigitsAndFunctionKeysRunInOrderOfUsage) {
  // The kernel's codes follow the rows of a keyboard, not the alphabet: every letter is checked.
  constexpr std::uint16_t letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                       KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                       KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  for (std::uint8_t i = 0; i < 26; ++i) EXPECT_EQ(linux_key_code(0x04 + i), letters[i]) << char('a' + i);
  constexpr std::uint16_t digits[] = {KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0};
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(linux_key_code(0x1E + i), digits[i]) << int(i);
  constexpr std::uint16_t function_keys[] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5,
                                             KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10};
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(linux_key_code(0x3A + i), function_keys[i]) << int(i);
}

}  // namespace
}  // namespace keys
