#include "main/count_text.hpp"

#include <charconv>
#include <system_error>

namespace tapwick {

std::optional<std::size_t> count_from(std::string_view text, std::size_t most) noexcept {
  std::size_t count = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (error != std::errc{} || stop != end || count == 0 || count > most) return std::nullopt;
  return count;
}

}  // namespace tapwick
