#pragma once

// A count given in the environment, as the worker threads or the keyboards.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tapwick {

// A whole number in decimal digits, no sign or blank, from 1 to `most`; none for anything else.
[[nodiscard]] std::optional<std::size_t> count_from(std::string_view text, std::size_t most) noexcept;

}  // namespace tapwick
