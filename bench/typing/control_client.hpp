#pragma once

// A connection to tapwick's control socket that speaks its line protocol itself: one command line
// out, one answer line back.

#include <expected>
#include <string>
#include <string_view>

namespace typing_bench {

class ControlClient {
 public:
  [[nodiscard]] static std::expected<ControlClient, std::string> open(const std::string& path);
  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&&) = delete;
  ~ControlClient();

  // Sends `command` and a line feed; the answer line without its line feed, or why there is none.
  [[nodiscard]] std::expected<std::string, std::string> ask(std::string_view command);

 private:
  explicit ControlClient(int descriptor) : descriptor_(descriptor) {}

  int descriptor_;
  std::string received_;
};

}  // namespace typing_bench
