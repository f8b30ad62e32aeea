#include "main/startup_line.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tapwick {

std::string startup_line(std::span<const std::uint8_t> report, std::optional<std::string_view> journal_stream,
                         std::optional<console_log::StreamIdentity> stdout_identity) {
  const bool journal =
      journal_stream && stdout_identity && console_log::names_stream(*journal_stream, *stdout_identity);
  return fmt::format("{}Value: [{}]\n",
                     journal ? console_log::journal_priority(console_log::LogLevel::Info) : "",
                     fmt::join(report, ", "));
}

}  // namespace tapwick
