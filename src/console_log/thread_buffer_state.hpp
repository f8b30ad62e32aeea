#pragma once

#include <fmt/format.h>

namespace console_log::detail {

// One thread's reusable text buffer, and whether a record is being formatted into it right now.
struct ThreadBufferState {
  fmt::memory_buffer text;
  bool busy = false;
};

}  // namespace console_log::detail
