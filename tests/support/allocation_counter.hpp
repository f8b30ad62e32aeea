#pragma once

// Every allocation through operator new in the program that links this file is counted, and one
// of them can be made to fail on purpose.

namespace tapwick::testing {

[[nodiscard]] long allocation_count() noexcept;

// The allocation after `count` more allocations throws std::bad_alloc, once.
void fail_allocation_after(long count) noexcept;

// Whether the allocation chosen to fail has been asked for; no later one fails.
[[nodiscard]] bool stop_failing_allocations() noexcept;

}  // namespace tapwick::testing
