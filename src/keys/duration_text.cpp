#include "keys/duration_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace keys {

namespace {

constexpr std::chrono::hours longest{24};

constexpr std::array<std::pair<std::string_view, std::int64_t>, 4> units{{
    {"ms", 1}, {"s", 1000}, {"m", 60 * 1000}, {"h", 60 * 60 * 1000}}};

}  // namespace

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  if (text == "0") return std::chrono::milliseconds{0};
  std::int64_t count = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (error != std::errc{} || stop == text.data() || count < 0) return std::nullopt;
  const std::string_view unit(stop, static_cast<std::size_t>(end - stop));
  for (const auto& [name, milliseconds] : units) {
    if (unit != name) continue;
    if (count > std::chrono::milliseconds(longest).count() / milliseconds) return std::nullopt;
    return std::chrono::milliseconds{count * milliseconds};
  }
  return std::nullopt;
}

}  // namespace keys
