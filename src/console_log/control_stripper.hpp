#pragma once

// Plain output: escape sequences and control characters other than white space are removed.

#include <cstddef>
#include <span>
#include <string_view>

namespace console_log {

// How many bytes from text[at] on plain output removes: the whole ESC-introduced sequence of ECMA-48
// starting there (an unfinished one runs to the end of the text), 1 for a C0 control character other
// than tab, line feed, form feed and carriage return or for DEL, and 0 for a byte that stays.
[[nodiscard]] std::size_t control_length(std::string_view text, std::size_t at) noexcept;

// Removes from `text`, in place, every ESC-introduced sequence of ECMA-48, every C0 control character but
// tab, line feed, form feed and carriage return, and DEL. Returns the length that remains.
[[nodiscard]] std::size_t strip_controls(std::span<char> text) noexcept;

}  // namespace console_log
