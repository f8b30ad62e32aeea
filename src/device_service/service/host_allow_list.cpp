#include "device_service/service/host_allow_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace device_service {

namespace {

constexpr std::string_view blanks = " \t";
constexpr std::string_view every_device = "*";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A decimal number of one to three digits without a leading zero, up to `max`.
std::optional<std::uint32_t> small_number(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint32_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Four parts from 0 to 255 joined by '.', and nothing else.
std::optional<std::uint32_t> dotted_address(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const auto dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto value = small_number(text.substr(0, dot), 255);
    if (!value) return std::nullopt;
    address = (address << 8) | *value;
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return address;
}

std::expected<HostBlock, std::string> host_block(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = dotted_address(text.substr(0, slash));
  if (!address) return std::unexpected(fmt::format("'{}' is not an IPv4 address", text.substr(0, slash)));
  std::uint32_t prefix = 32;
  if (slash != std::string_view::npos) {
    const auto length = small_number(text.substr(slash + 1), 32);
    if (!length) {
      return std::unexpected(fmt::format("'{}' is not a prefix length from 0 to 32", text.substr(slash + 1)));
    }
    prefix = *length;
  }
  // Shifting a 32-bit value by 32 is undefined: the empty prefix is spelled out.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return HostBlock{*address & mask, mask};
}

}  // namespace

std::expected<HostAllowList, HostListError> HostAllowList::parse(std::string_view value,
                                                                 std::span<const std::string> bus_ids) {
  HostAllowList list;
  for (const std::string& bus_id : bus_ids) list.own_blocks_.try_emplace(bus_id);
  std::vector<HostBlock>* blocks = &list.every_device_;
  std::size_t entry = 0;
  for (std::string_view rest = value;;) {
    ++entry;
    const auto comma = rest.find(',');
    std::string_view text = trimmed(rest.substr(0, comma));
    if (text.empty()) return std::unexpected(HostListError{entry, "it is empty"});
    if (const auto equals = text.find('='); equals != std::string_view::npos) {
      const std::string_view key = text.substr(0, equals);
      if (key == every_device) {
        blocks = &list.every_device_;
      } else if (const auto own = list.own_blocks_.find(key); own != list.own_blocks_.end()) {
        blocks = &own->second;
      } else {
        return std::unexpected(HostListError{entry, fmt::format("'{}' is not a served bus id", key)});
      }
      text.remove_prefix(equals + 1);
    }
    auto block = host_block(text);
    if (!block) return std::unexpected(HostListError{entry, std::move(block.error())});
    blocks->push_back(*block);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return list;
}

bool HostAllowList::allows(std::string_view bus_id, std::optional<std::uint32_t> ipv4_peer) const {
  if (!ipv4_peer) return false;
  const auto own = own_blocks_.find(bus_id);
  if (own == own_blocks_.end()) return false;
  const auto contains_peer = [&](const HostBlock& block) { return block.contains(*ipv4_peer); };
  return std::ranges::any_of(every_device_, contains_peer) || std::ranges::any_of(own->second, contains_peer);
}

}  // namespace device_service
