#pragma once

// Which hosts may list and import each keyboard, from the environment.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device_service/service/host_allow_list.hpp"

namespace tapwick {

inline constexpr const char* hosts_variable = "TAPWICK_HOSTS";

// Unset: no list, every host may. Else the hosts each of the served bus ids (at least one) may be
// listed to and imported by; an invalid setting is an error text naming what is accepted.
[[nodiscard]] std::expected<std::optional<device_service::HostAllowList>, std::string> hosts_setting(
    std::optional<std::string_view> setting, std::span<const std::string> bus_ids);

}  // namespace tapwick
