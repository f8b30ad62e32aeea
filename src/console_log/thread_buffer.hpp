#pragma once

// A text buffer per thread that keeps its capacity from one record to the next.

#include <fmt/format.h>

#include <cstddef>

#include "console_log/thread_buffer_state.hpp"
#ifdef _WIN32
#include "console_log/thread_buffer_windows.hpp"
#else
#include "console_log/thread_buffer_posix.hpp"
#endif

namespace console_log::detail {

// Each Tag names one buffer of its own, so formatting a message and formatting its line never share.
template <typename Tag>
class ThreadBuffer {
 public:
  // A buffer that grew past this for one huge line is given back after it: every worker thread
  // that once logged a large transfer would otherwise keep its size for the rest of its life.
  static constexpr std::size_t kept_capacity = 64 * 1024;

  // Calls use(buffer) with this thread's buffer, emptied. A thread already using it (a record emitted
  // while formatting another) or whose storage is torn down gets a fresh temporary buffer instead.
  template <typename Use>
  static void lend(Use&& use) {
    ThreadBufferState* state = ThreadBufferSlot<Tag>::state();
    if (state == nullptr || state->busy) {
      fmt::memory_buffer fresh;
      use(fresh);
      return;
    }
    state->busy = true;
    struct Release {
      ThreadBufferState& state;
      ~Release() {
        if (state.text.capacity() > kept_capacity) state.text = fmt::memory_buffer{};
        state.busy = false;
      }
    } release{*state};
    state->text.clear();
    use(state->text);
  }
};

}  // namespace console_log::detail
