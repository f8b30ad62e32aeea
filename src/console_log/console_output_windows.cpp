#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "console_log/console_api.hpp"
#include "console_log/console_line_writer.hpp"
#include "console_log/console_output.hpp"
#include "console_log/environment.hpp"

namespace console_log {

namespace {

std::mutex standard_error_lock;

std::optional<std::uint32_t> console_mode(HANDLE handle) {
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
    return std::nullopt;
  return mode;
}

HANDLE standard_handle(StandardStream stream) {
  return ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

class WindowsConsole final : public ConsoleApi {
 public:
  explicit WindowsConsole(HANDLE handle) : handle_(handle) {}

  std::optional<std::uint32_t> mode(StandardStream stream) override {
    return console_mode(standard_handle(stream));
  }

  bool set_mode(StandardStream stream, std::uint32_t mode) override {
    return ::SetConsoleMode(standard_handle(stream), mode) != 0;
  }

  bool standard_streams_shared() override {
    return standard_handle(StandardStream::Output) == standard_handle(StandardStream::Error);
  }

  std::optional<std::uint32_t> line_mode() override { return console_mode(handle_); }

  std::optional<std::wstring> line_pipe_name() override {
    if (::GetFileType(handle_) != FILE_TYPE_PIPE) return std::nullopt;
    // FILE_NAME_INFO ends in the name; the pseudo-terminal names are far shorter than MAX_PATH.
    struct {
      FILE_NAME_INFO info;
      WCHAR room[MAX_PATH];
    } name{};
    if (!::GetFileInformationByHandleEx(handle_, FileNameInfo, &name, sizeof name)) return std::nullopt;
    const std::size_t length = std::min<std::size_t>(name.info.FileNameLength / sizeof(WCHAR), MAX_PATH + 1);
    return std::wstring(name.info.FileName, length);
  }

  std::optional<ConsoleAttributes> text_attributes() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle_, &info)) return std::nullopt;
    return info.wAttributes;
  }

  void set_text_attributes(ConsoleAttributes attributes) override {
    ::SetConsoleTextAttribute(handle_, attributes);
  }

  // WriteFile keeps nothing buffered in the process: once it returns, the bytes are flushed.
  void write(std::string_view text) override {
    while (!text.empty()) {
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
      if (!::WriteFile(handle_, text.data(), chunk, &written, nullptr) || written == 0) return;
      text.remove_prefix(written);
    }
  }

 private:
  HANDLE handle_;
};

class ConsoleHandleOutput final : public ConsoleOutput {
 public:
  explicit ConsoleHandleOutput(HANDLE handle) : console_(handle) {}

  bool is_terminal() const noexcept override { return console_log::is_terminal(console_); }

  void write_line(std::string_view line, bool coloured) noexcept override {
    try {
      std::lock_guard lock(standard_error_lock);
      write_console_line(console_, line, coloured, environment_);
    } catch (...) {
      // A line that cannot be written is lost.
    }
  }

 private:
  // The console calls change no state of this object.
  mutable WindowsConsole console_;
  EnvironmentReader environment_ = process_environment();
};

}  // namespace

std::unique_ptr<ConsoleOutput> open_console_output(int descriptor) {
  return std::make_unique<ConsoleHandleOutput>(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)));
}

ConsoleOutput& standard_error_output() {
  // Never destroyed: threads may still log while the process exits. The handle is taken from the
  // process, not from the C runtime's descriptor 2, so a handle the process set up itself is used.
  static ConsoleOutput* const output = new ConsoleHandleOutput(::GetStdHandle(STD_ERROR_HANDLE));
  return *output;
}

}  // namespace console_log
