#include "console_log/thread_buffer_windows.hpp"

#include <windows.h>

#include <new>

namespace console_log::detail {

namespace {

struct OwnedState {
  explicit OwnedState(DWORD torn_down_index) : torn_down_index(torn_down_index) {}

  ThreadBufferState state;
  DWORD torn_down_index;
};

void* const torn_down = reinterpret_cast<void*>(1);

// Runs at thread exit. A record emitted after it (from a thread_local destructor) must not make a
// state that nothing would free; the mark saying so goes in the Win32 slot, which lasts as long as
// the thread, since the fiber-local value is cleared once this has run.
void WINAPI free_state(void* value) {
  auto* owned = static_cast<OwnedState*>(value);
  TlsSetValue(owned->torn_down_index, torn_down);
  delete owned;
}

}  // namespace

FiberLocalBuffer::FiberLocalBuffer() noexcept
    : state_index_(FlsAlloc(&free_state)), torn_down_index_(TlsAlloc()) {}

ThreadBufferState* FiberLocalBuffer::state() noexcept {
  if (state_index_ == FLS_OUT_OF_INDEXES || torn_down_index_ == TLS_OUT_OF_INDEXES) return nullptr;
  if (auto* owned = static_cast<OwnedState*>(FlsGetValue(state_index_))) return &owned->state;
  if (TlsGetValue(torn_down_index_) == torn_down) return nullptr;
  auto* owned = new (std::nothrow) OwnedState(torn_down_index_);
  if (owned == nullptr) return nullptr;
  if (!FlsSetValue(state_index_, owned)) {
    delete owned;
    return nullptr;
  }
  return &owned->state;
}

}  // namespace console_log::detail
