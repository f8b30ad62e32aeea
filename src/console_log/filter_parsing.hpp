#pragma once

// Reads the text of the log filter variable: "directive,directive/pattern".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console_log/log_filter.hpp"

namespace console_log {

struct ParsedFilter {
  std::vector<FilterDirective> directives;  // in the order written
  std::shared_ptr<const re2::RE2> pattern;  // null when absent or when it does not compile
  std::vector<std::string> problems;        // details in the order found, e.g. "invalid logging spec 'x'"
};

[[nodiscard]] ParsedFilter parse_filter(std::string_view text);

}  // namespace console_log
