#pragma once

// Which hosts may list and import each served device: IPv4 addresses and CIDR blocks, given for
// one bus id or for every device. USB/IP has no login, so this list of addresses is all the
// server itself can check.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace device_service {

// An IPv4 address or CIDR block, host bits masked off.
struct HostBlock {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;

  [[nodiscard]] bool contains(std::uint32_t address) const { return (address & mask) == network; }

  friend bool operator==(const HostBlock&, const HostBlock&) = default;
};

// What is wrong with a list: the entry, counted from 1, and why.
struct HostListError {
  std::size_t entry = 0;
  std::string reason;

  friend bool operator==(const HostListError&, const HostListError&) = default;
};

class HostAllowList {
 public:
  // Entries separated by ',', blanks around each ignored, each [KEY=]ADDRESS: KEY one of the
  // served bus ids or '*' (every device), ADDRESS an IPv4 address in dotted decimal or a block
  // a.b.c.d/N with N from 0 to 32. An entry without KEY has the KEY of the entry before it; the
  // entries before any KEY are '*''s. An empty value or entry is an error.
  [[nodiscard]] static std::expected<HostAllowList, HostListError> parse(std::string_view value,
                                                                         std::span<const std::string> bus_ids);

  // Whether the host may list and import the device: its address is in a block given for the
  // device or for every device. A host whose IPv4 address is not known may not, nor may any host
  // a device the list was not made for.
  [[nodiscard]] bool allows(std::string_view bus_id, std::optional<std::uint32_t> ipv4_peer) const;

  // Whether the list was made for a device with this bus id.
  [[nodiscard]] bool serves(std::string_view bus_id) const { return own_blocks_.contains(bus_id); }

 private:
  HostAllowList() = default;

  // Looks a bus id up without making a string of it; half the time of an ordered map's lookup, once
  // per device in every device list.
  struct BusIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bus_id) const { return std::hash<std::string_view>{}(bus_id); }
  };

  std::vector<HostBlock> every_device_;
  // Every served bus id, with the blocks given for it alone.
  std::unordered_map<std::string, std::vector<HostBlock>, BusIdHash, std::equal_to<>> own_blocks_;
};

}  // namespace device_service
