#include "main/host_settings.hpp"

#include <fmt/format.h>

namespace tapwick {

namespace {

std::string bus_id_choice(std::span<const std::string> bus_ids) {
  if (bus_ids.size() == 1) return fmt::format("{} or *", bus_ids.front());
  return fmt::format("one of {} to {} or *", bus_ids.front(), bus_ids.back());
}

}  // namespace

std::expected<std::optional<device_service::HostAllowList>, std::string> hosts_setting(
    std::optional<std::string_view> setting, std::span<const std::string> bus_ids) {
  if (!setting) return std::nullopt;
  auto list = device_service::HostAllowList::parse(*setting, bus_ids);
  if (!list) {
    return std::unexpected(fmt::format(
        "{} must be entries [BUS_ID=]ADDRESS joined by ',', each ADDRESS an IPv4 address or CIDR block "
        "(10.0.0.5, 192.168.7.0/24) and each BUS_ID {}, as {}=10.0.0.5,*=192.168.7.0/24, not '{}' "
        "(entry {}: {})",
        hosts_variable, bus_id_choice(bus_ids), bus_ids.front(), *setting,
        list.error().entry, list.error().reason));
  }
  return std::move(*list);
}

}  // namespace tapwick
