#include "keys/hid_key_codes.hpp"

#include <array>

namespace keys {

namespace {

// From usage 0x04, sixteen to a row. The backslash key has two usages, 0x31 on US keyboards and
// 0x32 (Non-US #) on ISO ones; the kernel gives both the same code.
constexpr std::array<std::uint8_t, last_key_usage - first_key_usage + 1> key_codes{
    30, 48,  46, 32, 18,  33,  34,  35,  23,  36,  37,  38,  50,  49,  24,  25,  // 0x04 a to p
    16, 19,  31, 20, 22,  47,  17,  45,  21,  44,  2,   3,   4,   5,   6,   7,   // 0x14 q to 4
    8,  9,   10, 11, 28,  1,   14,  15,  57,  12,  13,  26,  27,  43,  43,  39,  // 0x24 5 to ;
    40, 41,  51, 52, 53,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  // 0x34 ' to F10
    87, 88,  99, 70, 119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103, 69,  // 0x44 F11 to NumLock
    98, 55,  74, 78, 96,  79,  80,  81,  75,  76,  77,  71,  72,  73,  82,  83,  // 0x54 keypad
    86, 127,                                                                     // 0x64 102nd, Compose
};

}  // namespace

std::uint16_t linux_key_code(std::uint8_t usage) noexcept {
  if (usage < first_key_usage || usage > last_key_usage) return 0;
  return key_codes[usage - first_key_usage];
}

}  // namespace keys
