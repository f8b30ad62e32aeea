/*
 * Builds an environment reader that owns its map, so a temporary may be passed in; an absent name
 * gives nullopt, a variable set to nothing an empty string.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "console_log/environment.hpp"

namespace console_log {

// An environment holding exactly `values`.
inline EnvironmentReader fake_environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace console_log
