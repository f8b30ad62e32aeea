#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace device_service {

// The texts of a device's string descriptors by index. Index 0 stands for the language list and
// is never stored; new texts take the lowest free index from 1 to 254.
class StringTable {
 public:
  // A string descriptor's bLength (2 + 2 per code unit) must fit its byte.
  static constexpr std::size_t max_code_units = 126;
  static constexpr std::uint8_t first_index = 1;
  static constexpr std::uint8_t last_index = 254;

  // Refuses invalid UTF-8, a text beyond max_code_units, and a full table ("string poll exhausted").
  [[nodiscard]] std::expected<std::uint8_t, std::string> add(std::string_view text);
  std::optional<std::string> remove(std::uint8_t index);
  [[nodiscard]] std::optional<std::string_view> get(std::uint8_t index) const;
  // The text as the UTF-16 code units of its string descriptor.
  [[nodiscard]] const std::u16string* code_units(std::uint8_t index) const;

  // The text's UTF-16 form, or why the table would refuse it.
  [[nodiscard]] static std::expected<std::u16string, std::string> encode(std::string_view text);

 private:
  struct Entry {
    std::string text;
    std::u16string code_units;
  };
  std::map<std::uint8_t, Entry> entries_;
};

}  // namespace device_service
