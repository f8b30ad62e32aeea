#pragma once

// The devices the server offers and the ones connections have imported. Every connection of the
// server shares one of these.

#include <expected>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device_service/device/device_model.hpp"
#include "device_service/protocol/device_record.hpp"
#include "device_service/service/attachment_observer.hpp"
#include "device_service/service/host_allow_list.hpp"

namespace device_service {

// A served device is read-only, so connections share it without a lock of their own.
using SharedDevice = std::shared_ptr<const VirtualDevice>;

class UsbIpService {
 public:
  // Every device is offered, in the order given. Two devices with the same bus id are refused:
  // a client could import only one of them. The observer, if any, hears of every import and release.
  // With hosts, each device is offered only to the hosts the list allows for it; without, to all.
  [[nodiscard]] static std::expected<std::shared_ptr<UsbIpService>, std::string> with_devices(
      std::vector<VirtualDevice> devices, std::shared_ptr<AttachmentObserver> observer = nullptr,
      std::optional<HostAllowList> hosts = std::nullopt);

  // The records of the offered devices the host at that IPv4 address may import, in list order,
  // as one consistent snapshot, into records kept for reuse: a client listing again and again is
  // answered from the memory of its previous list.
  void offered_records(std::vector<DeviceRecord>& records,
                       std::optional<std::uint32_t> ipv4_peer = std::nullopt) const;

  // Who may list and import which device; none when every host may.
  [[nodiscard]] const HostAllowList* hosts() const { return hosts_ ? &*hosts_ : nullptr; }

  // Moves the first offered device with this bus id to the imported ones, for the host at that
  // address. All or nothing: when it fails (for want of memory), the device stays offered.
  [[nodiscard]] SharedDevice import_device(std::string_view bus_id, std::string_view host = {});

  // Puts an imported device back at the end of the offered list. It cannot fail, so a connection
  // ending by an exception gives its device back too.
  void give_back(const std::string& bus_id) noexcept;

  UsbIpService(const UsbIpService&) = delete;
  UsbIpService& operator=(const UsbIpService&) = delete;

 private:
  UsbIpService(std::vector<SharedDevice> devices, std::shared_ptr<AttachmentObserver> observer,
               std::optional<HostAllowList> hosts)
      : observer_(std::move(observer)), hosts_(std::move(hosts)), offered_devices_(std::move(devices)) {}

  const std::shared_ptr<AttachmentObserver> observer_;
  // Never changes, so connections read it without a lock.
  const std::optional<HostAllowList> hosts_;

  // Lock order: imported_devices_ before offered_devices_. Both are held only for short
  // synchronous sections, never across a network write or any suspension.
  mutable std::shared_mutex imported_mutex_;
  std::map<std::string, SharedDevice, std::less<>> imported_devices_;
  mutable std::shared_mutex offered_mutex_;
  // Its capacity, never given back, is room for every device: a give-back never allocates.
  std::vector<SharedDevice> offered_devices_;
};

}  // namespace device_service
