#pragma once

// How the logger reads its environment variables; tests hand in a table instead of the process's own.

#include <functional>
#include <optional>
#include <string>

namespace console_log {

// The value of one variable, or nullopt when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

[[nodiscard]] EnvironmentReader process_environment();

}  // namespace console_log
