// Runs with operator new replaced by the test support's counter, which can fail an allocation.

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "device_service/device/locked_handler.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "device_service/service/listener.hpp"
#include "support/allocation_counter.hpp"

namespace device_service {
namespace {

// The move from the offered list to the imported map is all or nothing: an import that runs out
// of memory half-way must not lose the device until the program is restarted.
TEST(ImportAllocationFailureTest, AnImportThatRunsOutOfMemoryLeavesTheDeviceOffered) {
  std::vector<VirtualDevice> devices;
  const auto keyboard = LockedHandler<InterfaceHandler>::make<KeyboardInterfaceHandler>();
  devices.push_back(build_keyboard_device(keyboard).value());
  const auto service = UsbIpService::with_devices(std::move(devices)).value();

  tapwick::testing::fail_allocation_after(0);
  EXPECT_THROW((void)service->import_device("0-0-0"), std::bad_alloc);
  std::vector<DeviceRecord> offered;
  service->offered_records(offered);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered.front().bus_id, "0-0-0");

  EXPECT_NE(service->import_device("0-0-0"), nullptr);
  service->offered_records(offered);
  EXPECT_TRUE(offered.empty());
}

}  // namespace
}  // namespace device_service
