#pragma once

// How the process reads its environment variables; the logger's tests hand in a table instead.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace console_log {

// The value of one of the process's environment variables, or nullopt when it is unset.
[[nodiscard]] std::optional<std::string_view> environment_variable(const char* name);

// The value of one variable, or nullopt when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// Reads the process's own environment.
[[nodiscard]] EnvironmentReader process_environment();

}  // namespace console_log
