#include "console_log/control_stripper.hpp"

namespace console_log {

namespace {

constexpr char esc = 0x1b;
constexpr char bel = 0x07;

bool in_range(char c, int low, int high) {
  const int value = static_cast<unsigned char>(c);
  return value >= low && value <= high;
}

bool kept_control(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The length of the escape sequence starting with the ESC at text[at]; an unfinished one runs to the end.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  if (end == text.size()) return 1;
  const char kind = text[end++];
  if (kind == '[') {
    // Control sequence: parameter bytes, intermediate bytes, one final byte. A byte outside them
    // ends the sequence without being part of it.
    while (end < text.size() && in_range(text[end], 0x20, 0x3f)) ++end;
    if (end < text.size() && in_range(text[end], 0x40, 0x7e)) ++end;
    return end - at;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // Control string: runs to BEL or to ESC "\".
    while (end < text.size()) {
      if (text[end] == bel) return end + 1 - at;
      if (text[end] == esc && end + 1 < text.size() && text[end + 1] == '\\') return end + 2 - at;
      ++end;
    }
    return end - at;
  }
  // Any other escape: intermediate bytes, then one final byte.
  end = at + 1;
  while (end < text.size() && in_range(text[end], 0x20, 0x2f)) ++end;
  if (end < text.size() && in_range(text[end], 0x30, 0x7e)) ++end;
  return end - at;
}

}  // namespace

std::size_t control_length(std::string_view text, std::size_t at) noexcept {
  const char c = text[at];
  if (c == esc) return sequence_length(text, at);
  if ((in_range(c, 0x00, 0x1f) && !kept_control(c)) || c == 0x7f) return 1;
  return 0;
}

std::size_t strip_controls(std::span<char> text) noexcept {
  const std::string_view view(text.data(), text.size());
  std::size_t kept = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // Bytes are only moved back over what was already read, so the view ahead stays as it was.
    if (const std::size_t removed = control_length(view, at); removed > 0) {
      at += removed;
    } else {
      text[kept++] = text[at++];
    }
  }
  return kept;
}

}  // namespace console_log
