#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "console_log/console_output.hpp"

namespace console_log {

namespace {

std::mutex standard_error_lock;

// Without a console API, escape sequences go out unchanged and the terminal test is isatty.
class DescriptorOutput final : public ConsoleOutput {
 public:
  explicit DescriptorOutput(int descriptor) : descriptor_(descriptor) {}

  bool is_terminal() const noexcept override { return ::isatty(descriptor_) == 1; }

  std::optional<StreamIdentity> identity() const noexcept override {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) return std::nullopt;
    return StreamIdentity{static_cast<std::uint64_t>(status.st_dev),
                          static_cast<std::uint64_t>(status.st_ino)};
  }

  void write_line(std::string_view line, bool /*coloured*/) noexcept override {
    std::lock_guard lock(standard_error_lock);
    while (!line.empty()) {
      const ssize_t written = ::write(descriptor_, line.data(), line.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  int descriptor_;
};

}  // namespace

std::unique_ptr<ConsoleOutput> open_console_output(int descriptor) {
  return std::make_unique<DescriptorOutput>(descriptor);
}

ConsoleOutput& standard_error_output() {
  // Never destroyed: threads may still log while the process exits.
  static ConsoleOutput* const output = open_console_output(STDERR_FILENO).release();
  return *output;
}

}  // namespace console_log
