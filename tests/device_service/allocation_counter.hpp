#pragma once

// Every allocation through operator new in the test program is counted.

namespace device_service::test_support {

[[nodiscard]] long allocation_count() noexcept;

}  // namespace device_service::test_support
