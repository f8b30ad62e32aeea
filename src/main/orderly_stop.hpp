#pragma once

#include <exception>
#include <string_view>

namespace tapwick {

class Runtime;

inline constexpr int orderly_stop_status = 101;

// A failure on the main thread: writes the diagnostic on standard error, shuts the runtime down
// (when there is one) and ends the process with status 101.
[[noreturn]] void orderly_stop(std::string_view message, Runtime* runtime = nullptr) noexcept;

// The same for an exception that escaped: the message is what failed, ": " and the exception's
// text. It asks for no memory, as the exception may be that there is none.
[[noreturn]] void orderly_stop(std::string_view what_failed, const std::exception_ptr& exception,
                               Runtime* runtime = nullptr) noexcept;

// An escaped exception's own text, or a word on its type; it lives as long as the exception.
[[nodiscard]] std::string_view exception_text(const std::exception_ptr& exception) noexcept;

}  // namespace tapwick
