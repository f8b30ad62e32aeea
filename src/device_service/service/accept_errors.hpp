#pragma once

// How the listener tells an accept failure that retrying at once cannot clear from one that it can.

#include <system_error>

namespace device_service {

// Out of descriptors (the process's or the system's), of socket buffers or of memory. The codes
// are compared as Asio makes them: its own system category does not compare equal to std::errc.
[[nodiscard]] bool is_resource_exhaustion(const std::error_code& error);

}  // namespace device_service
