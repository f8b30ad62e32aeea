#pragma once

// The settings of what the keyboard types by itself, and of the control socket, from the environment.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "device_service/keyboard/keyboard_report.hpp"

namespace tapwick {

inline constexpr const char* chord_variable = "TAPWICK_CHORD";
inline constexpr const char* period_variable = "TAPWICK_PERIOD";
inline constexpr std::chrono::milliseconds shortest_period{100};
inline constexpr std::chrono::hours longest_period{24};

// The chord typed every period: unset, the given default; "none", no chord at all; else one chord
// of key names joined by '+'. An invalid setting is an error text.
[[nodiscard]] std::expected<std::optional<device_service::KeyboardReport>, std::string> chord_setting(
    std::optional<std::string_view> setting, const std::optional<device_service::KeyboardReport>& fallback);

// The pause between two chords: unset, the given default; else a duration from 100 ms to 24 h.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> period_setting(
    std::optional<std::string_view> setting, std::chrono::milliseconds fallback);

// Where the control socket is to be made: none when unset. An empty setting is an error text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> control_setting(
    std::optional<std::string_view> setting);

}  // namespace tapwick
