/*
 * Matches a "device:inode" text against a stream's identity and maps levels to the priority
 * prefixes of journal lines.
 */
#include "console_log/journal_stream.hpp"

#include <charconv>

namespace console_log {

namespace {

std::optional<std::uint64_t> whole_number(std::string_view text) noexcept {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so "12x" fails on the stop position; a
  // number too large for 64 bits fails on the error.
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace

bool names_stream(std::string_view journal_stream, const StreamIdentity& stream) noexcept {
  const auto colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = whole_number(journal_stream.substr(0, colon));
  const auto inode = whole_number(journal_stream.substr(colon + 1));
  // A half that did not parse is an empty optional and equals no number, so "8:" never matches. In
  // "8:12:3" the second half is "12:3", which fails too.
  return device == stream.device && inode == stream.inode;
}

std::string_view journal_priority(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error:
      return "<3>";
    case LogLevel::Warn:
      return "<4>";
    case LogLevel::Info:
      return "<6>";
    case LogLevel::Debug:
    case LogLevel::Trace:
      break;
  }
  return "<7>";
}

}  // namespace console_log
