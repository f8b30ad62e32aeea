/*
 * Wraps getenv so that an unset variable stays distinct from one set to empty text.
 */
#include "console_log/environment.hpp"

#include <cstdlib>

namespace console_log {

std::optional<std::string_view> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

EnvironmentReader process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    // Copied, because the view points into the environment's own storage, which a later change may
    // invalidate.
    if (const auto value = environment_variable(name)) return std::string(*value);
    return std::nullopt;
  };
}

}  // namespace console_log
