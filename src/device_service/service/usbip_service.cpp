#include "device_service/service/usbip_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace device_service {

std::expected<std::shared_ptr<UsbIpService>, std::string> UsbIpService::with_devices(
    std::vector<VirtualDevice> devices, std::shared_ptr<AttachmentObserver> observer,
    std::optional<HostAllowList> hosts) {
  std::vector<SharedDevice> shared;
  shared.reserve(devices.size());
  for (VirtualDevice& device : devices) {
    const bool taken = std::ranges::any_of(
        shared, [&](const SharedDevice& other) { return other->bus_id == device.bus_id; });
    if (taken) return std::unexpected(fmt::format("two devices with the bus id '{}'", device.bus_id));
    shared.push_back(std::make_shared<const VirtualDevice>(std::move(device)));
  }
  return std::shared_ptr<UsbIpService>(new UsbIpService(std::move(shared), std::move(observer), std::move(hosts)));
}

void UsbIpService::offered_records(std::vector<DeviceRecord>& records,
                                   std::optional<std::uint32_t> ipv4_peer) const {
  std::shared_lock offered(offered_mutex_);
  if (!hosts_) {
    records.resize(offered_devices_.size());
    for (std::size_t i = 0; i < records.size(); ++i) offered_devices_[i]->fill_device_record(records[i]);
    return;
  }
  // Records are added only past those kept, so a host that lists as many devices as last time
  // reuses their memory.
  std::size_t count = 0;
  for (const SharedDevice& device : offered_devices_) {
    if (!hosts_->allows(device->bus_id, ipv4_peer)) continue;
    if (count == records.size()) records.emplace_back();
    device->fill_device_record(records[count++]);
  }
  records.resize(count);
}

SharedDevice UsbIpService::import_device(std::string_view bus_id, std::string_view host) {
  SharedDevice device;
  {
    std::unique_lock imported(imported_mutex_);
    std::unique_lock offered(offered_mutex_);
    const auto found = std::ranges::find_if(offered_devices_, [&](const SharedDevice& offered_device) {
      return offered_device->bus_id == bus_id;
    });
    if (found == offered_devices_.end()) return nullptr;
    // The map takes it first: if that fails, the list still has it.
    device = *found;
    // with_devices() refused duplicate bus ids, so the key is free here and emplace does insert.
    imported_devices_.emplace(device->bus_id, device);
    offered_devices_.erase(found);
  }
  if (observer_) observer_->imported(device->bus_id, host);
  return device;
}

void UsbIpService::give_back(const std::string& bus_id) noexcept {
  {
    std::unique_lock imported(imported_mutex_);
    std::unique_lock offered(offered_mutex_);
    const auto found = imported_devices_.find(bus_id);
    // A bus id that is not imported changes nothing, and the observer hears nothing.
    if (found == imported_devices_.end()) return;
    offered_devices_.push_back(std::move(found->second));
    imported_devices_.erase(found);
  }
  if (observer_) observer_->released(bus_id);
}

}  // namespace device_service
