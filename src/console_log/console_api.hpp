#pragma once

// The calls a console output makes into the Windows console, behind an interface so that the logic
// around them runs, and is tested, on every platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace console_log {

// Console text attribute bits: foreground blue 1, green 2, red 4, intensity 8; the background the
// same four bits shifted to bits 4 to 7.
using ConsoleAttributes = std::uint16_t;

enum class StandardStream { Output, Error };

class ConsoleApi {
 public:
  virtual ~ConsoleApi() = default;

  // The console mode of a standard stream's handle; nothing when the handle is missing or is no console.
  [[nodiscard]] virtual std::optional<std::uint32_t> mode(StandardStream stream) = 0;
  [[nodiscard]] virtual bool set_mode(StandardStream stream, std::uint32_t mode) = 0;
  // Whether standard output and standard error are one and the same handle.
  [[nodiscard]] virtual bool standard_streams_shared() = 0;

  // The rest concern the handle the lines go to.
  [[nodiscard]] virtual std::optional<std::uint32_t> line_mode() = 0;
  // The handle's file name when it is a named pipe, such as "\msys-1888ae32e00d56aa-pty0-to-master".
  [[nodiscard]] virtual std::optional<std::wstring> line_pipe_name() = 0;
  // The attributes of the console screen buffer; nothing when they cannot be read.
  [[nodiscard]] virtual std::optional<ConsoleAttributes> text_attributes() = 0;
  virtual void set_text_attributes(ConsoleAttributes attributes) = 0;
  // Writes as much of the text as the handle takes; nothing stays buffered in the process.
  virtual void write(std::string_view text) = 0;
};

}  // namespace console_log
