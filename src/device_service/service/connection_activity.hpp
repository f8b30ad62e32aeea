#pragma once

// What the idle watch of a connection knows of it: when it last completed a request, and whether
// it held a device then. The connection writes it and the watch reads it on the connection's own
// executor, one at a time, so it needs no lock; a request costs one clock read, no timer reset.

#include <chrono>

namespace device_service {

struct ConnectionActivity {
  std::chrono::steady_clock::time_point last_completed = std::chrono::steady_clock::now();
  bool holds_device = false;

  void request_completed(bool holding_device) {
    last_completed = std::chrono::steady_clock::now();
    holds_device = holding_device;
  }
};

}  // namespace device_service
