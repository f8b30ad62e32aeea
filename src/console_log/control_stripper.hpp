#pragma once

// Plain output: escape sequences and control characters other than white space are removed.

#include <cstddef>
#include <span>

namespace console_log {

// Removes from `text`, in place, every ESC-introduced sequence of ECMA-48, every C0 control character but
// tab, line feed, form feed and carriage return, and DEL. Returns the length that remains.
[[nodiscard]] std::size_t strip_controls(std::span<char> text) noexcept;

}  // namespace console_log
