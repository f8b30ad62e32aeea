/*
 * Keeps each text twice, as given and as UTF-16, so reading a descriptor converts nothing. Adding
 * runs the same check that callers can run beforehand through encode, then scans upwards for a
 * free index, so a removed text's index is reused.
 */
#include "device_service/device/string_table.hpp"

#include <fmt/format.h>

#include <utility>

#include "device_service/device/utf16_text.hpp"

namespace device_service {

std::expected<std::u16string, std::string> StringTable::encode(std::string_view text) {
  auto units = utf8_to_utf16(text);
  // The limit counts code units, so a surrogate pair takes two. 126 units give a bLength of 254;
  // 127 would give 256.
  if (units && units->size() > max_code_units) {
    return std::unexpected(fmt::format("text longer than {} UTF-16 code units", max_code_units));
  }
  return units;
}

std::expected<std::uint8_t, std::string> StringTable::add(std::string_view text) {
  auto units = encode(text);
  if (!units) return std::unexpected(std::move(units.error()));
  for (unsigned index = first_index; index <= last_index; ++index) {
    const auto key = static_cast<std::uint8_t>(index);
    if (!entries_.contains(key)) {
      entries_.emplace(key, Entry{std::string(text), std::move(*units)});
      return key;
    }
  }
  return std::unexpected(std::string("string poll exhausted"));
}

std::optional<std::string> StringTable::remove(std::uint8_t index) {
  auto node = entries_.extract(index);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped().text);
}

std::optional<std::string_view> StringTable::get(std::uint8_t index) const {
  auto found = entries_.find(index);
  if (found == entries_.end()) return std::nullopt;
  // The view points into the stored entry and dangles once that index is removed.
  return found->second.text;
}

const std::u16string* StringTable::code_units(std::uint8_t index) const {
  auto found = entries_.find(index);
  return found == entries_.end() ? nullptr : &found->second.code_units;
}

}  // namespace device_service
