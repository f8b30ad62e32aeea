#pragma once

// The per-thread buffer state behind a fiber-local slot. MinGW runs the destructors of C++
// thread_locals after it has freed the thread's TLS block, so a thread_local buffer would be
// destroyed on freed memory; the slot's callback frees the state at thread exit instead.

#include "console_log/thread_buffer_state.hpp"

namespace console_log::detail {

class FiberLocalBuffer {
 public:
  FiberLocalBuffer() noexcept;

  // The calling thread's state, made on first use; null once thread exit has freed it, or when
  // no slot or no memory could be had.
  ThreadBufferState* state() noexcept;

 private:
  unsigned long state_index_;      // fiber-local: owns the state, freed by the slot's callback
  unsigned long torn_down_index_;  // thread-local Win32 slot: kept until the thread is gone
};

template <typename Tag>
class ThreadBufferSlot {
 public:
  static ThreadBufferState* state() noexcept {
    static FiberLocalBuffer slot;
    return slot.state();
  }
};

}  // namespace console_log::detail
