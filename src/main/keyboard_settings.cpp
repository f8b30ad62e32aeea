#include "main/keyboard_settings.hpp"

#include <fmt/format.h>

#include "keys/duration_text.hpp"
#include "keys/key_names.hpp"
#include "keys/layout_catalogue.hpp"
#include "main/count_text.hpp"
#include "typing/control_protocol.hpp"
#include "typing/control_server.hpp"

namespace tapwick {

std::expected<std::optional<device_service::KeyboardReport>, std::string> chord_setting(
    std::optional<std::string_view> setting, const std::optional<device_service::KeyboardReport>& fallback) {
  if (!setting) return fallback;
  if (*setting == "none") return std::nullopt;
  auto chord = keys::parse_chord(*setting);
  if (!chord) {
    return std::unexpected(fmt::format(
        "{} must be one chord of key names joined by '+', as alt+grave or ctrl+alt+delete, or none, not '{}' "
        "(at character {}: {})",
        chord_variable, *setting, chord.error().offset + 1, chord.error().text));
  }
  return *chord;
}

std::expected<std::chrono::milliseconds, std::string> period_setting(std::optional<std::string_view> setting,
                                                                     std::chrono::milliseconds fallback) {
  if (!setting) return fallback;
  const auto period = keys::parse_duration(*setting);
  if (!period || *period < shortest_period || *period > longest_period) {
    return std::unexpected(fmt::format(
        "{} must be a whole number with the unit ms, s, m or h, from {}ms to {}h, as 5s or 250ms, not '{}'",
        period_variable, shortest_period.count(), longest_period.count(), *setting));
  }
  return *period;
}

std::expected<std::optional<std::string>, std::string> control_setting(
    std::optional<std::string_view> setting) {
  if (!setting) return std::nullopt;
  if (setting->empty()) {
    return std::unexpected(
        fmt::format("{} must be the path of the control socket, not empty", typing::control_variable));
  }
  return std::string(*setting);
}

std::expected<std::shared_ptr<const keys::Layout>, std::string> layout_setting(
    std::optional<std::string_view> setting) {
  if (!setting) return nullptr;
  auto layout = keys::find_layout(*setting);
  if (!layout) {
    return std::unexpected(
        fmt::format("{} must be a keyboard layout, optionally with a variant after a colon, as "
                    "us, de or ch:fr, not '{}' ({})",
                    layout_variable, *setting, layout.error()));
  }
  return std::move(*layout);
}

std::expected<std::chrono::milliseconds, std::string> pace_setting(std::optional<std::string_view> setting,
                                                                   std::chrono::milliseconds fallback) {
  if (!setting) return fallback;
  const auto pace = keys::parse_duration(*setting);
  if (!pace || *pace > typing::max_pace) {
    return std::unexpected(
        fmt::format("{} must be 0 or a whole number with the unit ms, s or m, up to {}s, as 10ms, "
                    "not '{}'",
                    pace_variable, typing::max_pace.count(), *setting));
  }
  return *pace;
}

std::expected<std::size_t, std::string> keyboards_setting(std::optional<std::string_view> setting,
                                                         std::size_t fallback) {
  if (!setting) return fallback;
  const auto count = count_from(*setting, max_keyboards);
  if (!count) {
    return std::unexpected(fmt::format("{} must be a whole number of keyboards from 1 to {}, not '{}'",
                                       keyboards_variable, max_keyboards, *setting));
  }
  return *count;
}

}  // namespace tapwick
