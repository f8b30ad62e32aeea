// The replacements live in their own file so that no caller sees their bodies: the compiler then
// keeps treating them as the usual operator new and delete.

#include "support/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
std::atomic<long> failing_allocation{0};  // the number of the allocation to fail; 0 for none
}  // namespace

void* operator new(std::size_t size) {
  const long number = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
  if (number == failing_allocation.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The standard library asks for memory that may be refused (std::stable_sort's temporary buffer)
// through the non-throwing form; it too must come from malloc, as the delete below frees it so.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace tapwick::testing {

long allocation_count() noexcept {
  return allocations.load(std::memory_order_relaxed);
}

void fail_allocation_after(long count) noexcept {
  const long next = allocations.load(std::memory_order_relaxed) + 1;
  failing_allocation.store(next + count, std::memory_order_relaxed);
}

bool stop_failing_allocations() noexcept {
  const long failing = failing_allocation.exchange(0, std::memory_order_relaxed);
  return failing != 0 && allocations.load(std::memory_order_relaxed) >= failing;
}

}  // namespace tapwick::testing
