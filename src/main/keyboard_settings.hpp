#pragma once

// The settings of what the keyboard types by itself, and of the control socket and what it types
// with, from the environment.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device_service/keyboard/keyboard_report.hpp"
#include "keys/layout.hpp"

namespace tapwick {

inline constexpr const char* chord_variable = "TAPWICK_CHORD";
inline constexpr const char* period_variable = "TAPWICK_PERIOD";
inline constexpr std::chrono::milliseconds shortest_period{100};
inline constexpr std::chrono::hours longest_period{24};
inline constexpr const char* layout_variable = "TAPWICK_LAYOUT";
inline constexpr const char* pace_variable = "TAPWICK_PACE";
inline constexpr const char* keyboards_variable = "TAPWICK_KEYBOARDS";
// A lab's worth: each keyboard costs some kilobytes, and a device list of them all stays a few
// hundred kilobytes.
inline constexpr std::size_t max_keyboards = 1024;
// Between one key's release and the next key: time for a host's program that reads its keyboard
// only now and then (a Linux input device keeps 64 events, six to ten characters, for a reader).
inline constexpr std::chrono::milliseconds default_pace{10};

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

// The layout control connections type through: none when unset (the US layout). An unknown one is
// an error text.
[[nodiscard]] std::expected<std::shared_ptr<const keys::Layout>, std::string> layout_setting(
    std::optional<std::string_view> setting);

// The pause control connections keep between keys: unset, the given default; else a duration up to
// the longest a connection may ask for.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> pace_setting(std::optional<std::string_view> setting,
                                                                                std::chrono::milliseconds fallback);

// How many keyboards the server offers: unset, the given default; else a whole number from 1 to
// max_keyboards.
[[nodiscard]] std::expected<std::size_t, std::string> keyboards_setting(std::optional<std::string_view> setting,
                                                                       std::size_t fallback);

}  // namespace tapwick
