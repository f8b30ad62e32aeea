#pragma once

#include <string_view>

namespace tapwick {

class Runtime;

inline constexpr int orderly_stop_status = 101;

// A failure on the main thread: writes the diagnostic on standard error, shuts the runtime down
// (when there is one) and ends the process with status 101.
[[noreturn]] void orderly_stop(std::string_view message, Runtime* runtime = nullptr) noexcept;

}  // namespace tapwick
