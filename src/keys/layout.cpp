#include "keys/layout.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace keys {

Layout::Layout(std::string name, std::vector<CharacterKeys> characters)
    : name_(std::move(name)), characters_(std::move(characters)) {
  std::ranges::sort(characters_, {}, &CharacterKeys::character);
}

const CharacterKeys* Layout::find(char32_t character) const noexcept {
  const auto row = std::ranges::lower_bound(characters_, character, {}, &CharacterKeys::character);
  if (row == characters_.end() || row->character != character) return nullptr;
  return &*row;
}

std::string layout_phrase(std::string_view name) {
  if (name == "us") return "the US layout";
  return fmt::format("the layout {}", name);
}

}  // namespace keys
