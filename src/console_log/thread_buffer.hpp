#pragma once

// A text buffer per thread that keeps its capacity from one record to the next.

#include <fmt/format.h>

namespace console_log::detail {

// Each Tag names one buffer of its own, so formatting a message and formatting its line never share.
template <typename Tag>
class ThreadBuffer {
 public:
  // Calls use(buffer) with this thread's buffer, emptied. A thread already using it (a record emitted
  // while formatting another) or whose storage is torn down gets a fresh temporary buffer instead.
  template <typename Use>
  static void lend(Use&& use) {
    if (torn_down_ || busy_) {
      fmt::memory_buffer fresh;
      use(fresh);
      return;
    }
    Storage& storage = storage_;
    busy_ = true;
    struct Release {
      ~Release() { busy_ = false; }
    } release;
    storage.text.clear();
    use(storage.text);
  }

 private:
  struct Storage {
    fmt::memory_buffer text;
    ~Storage() { torn_down_ = true; }
  };

  // The flags have no destructor, so they can still be read while the thread's storage is torn down.
  static inline thread_local constinit bool busy_ = false;
  static inline thread_local constinit bool torn_down_ = false;
  static inline thread_local Storage storage_;
};

}  // namespace console_log::detail
