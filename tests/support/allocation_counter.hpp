#pragma once

// Every allocation through operator new in the program that links this file is counted.

namespace tapwick::testing {

[[nodiscard]] long allocation_count() noexcept;

}  // namespace tapwick::testing
