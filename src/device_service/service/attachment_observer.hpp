#pragma once

// Who holds which device, for whoever owns the service: told each time a host imports a device
// and each time the device is offered again. Called with none of the service's locks held.

#include <string_view>

namespace device_service {

class AttachmentObserver {
 public:
  virtual ~AttachmentObserver() = default;
  // `host` is the importing connection's peer address, empty when it could not be had.
  virtual void imported(std::string_view bus_id, std::string_view host) noexcept = 0;
  virtual void released(std::string_view bus_id) noexcept = 0;
};

}  // namespace device_service
