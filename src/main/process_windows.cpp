#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string>
#include <thread>

#include "main/process.hpp"

namespace tapwick {

namespace {

// The system's text for an error code, as "The pipe is being closed. (os error 232)".
std::string describe_error(DWORD error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length == 0 ? "Unknown error" : std::string(text, length);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return fmt::format("{} (os error {})", message, error);
}

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Writes every byte; the error code of the failure, or 0.
DWORD write_all(DWORD standard_handle, std::string_view text) noexcept {
  const HANDLE handle = ::GetStdHandle(standard_handle);
  if (!usable(handle)) return ERROR_INVALID_HANDLE;
  while (!text.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr)) return ::GetLastError();
    text.remove_prefix(written);
  }
  return 0;
}

}  // namespace

// A process started without standard handles (from a program with no console, say) gets the null
// device in their place, as it would have on a closed descriptor elsewhere. Windows has no SIGPIPE
// (a write to a closed pipe fails with an error) and no limit on open sockets to raise.
void prepare_process() {
  for (const DWORD standard : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (usable(::GetStdHandle(standard))) continue;
    const DWORD access = standard == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
    const HANDLE null_device = ::CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (usable(null_device)) ::SetStdHandle(standard, null_device);
  }
}

std::expected<void, std::string> write_stdout(std::string_view text) {
  if (const DWORD error = write_all(STD_OUTPUT_HANDLE, text); error != 0) {
    return std::unexpected(describe_error(error));
  }
  return {};
}

void write_stderr(std::string_view text) noexcept {
  static_cast<void>(write_all(STD_ERROR_HANDLE, text));
}

std::size_t available_processors() noexcept {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    return static_cast<std::size_t>(std::popcount(process_mask));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

long process_id() noexcept {
  return static_cast<long>(::GetCurrentProcessId());
}

void exit_now(int status) noexcept {
  std::_Exit(status);
}

}  // namespace tapwick
