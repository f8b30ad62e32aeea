#pragma once

// The per-thread buffer state as a C++ thread_local, which the C runtime destroys at thread exit.

#include "console_log/thread_buffer_state.hpp"

namespace console_log::detail {

template <typename Tag>
class ThreadBufferSlot {
 public:
  // The calling thread's state, made on first use; null once the thread's storage is torn down.
  static ThreadBufferState* state() noexcept {
    if (torn_down_) return nullptr;
    return &storage_.state;
  }

 private:
  struct Storage {
    ThreadBufferState state;
    ~Storage() { torn_down_ = true; }
  };

  // The flag has no destructor, so it can still be read while the thread's storage is torn down.
  static inline thread_local constinit bool torn_down_ = false;
  static inline thread_local Storage storage_;
};

}  // namespace console_log::detail
