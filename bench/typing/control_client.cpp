#include "typing/control_client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace typing_bench {

namespace {

std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace

std::expected<ControlClient, std::string> ControlClient::open(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected("the socket's path is too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return std::unexpected(os_error("socket"));
  ControlClient client(descriptor);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(os_error("connect to " + path));
  return client;
}

ControlClient::ControlClient(ControlClient&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), received_(std::move(other.received_)) {}

ControlClient::~ControlClient() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::expected<std::string, std::string> ControlClient::ask(std::string_view command) {
  std::string line(command);
  line.push_back('\n');
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t count = ::send(descriptor_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (count < 0) return std::unexpected(os_error("send"));
    sent += static_cast<std::size_t>(count);
  }
  for (;;) {
    if (const auto end = received_.find('\n'); end != std::string::npos) {
      std::string answer = received_.substr(0, end);
      received_.erase(0, end + 1);
      return answer;
    }
    char chunk[256];
    const ssize_t count = ::recv(descriptor_, chunk, sizeof chunk, 0);
    if (count == 0) return std::unexpected("tapwick closed the control connection");
    if (count < 0) return std::unexpected(os_error("recv"));
    received_.append(chunk, static_cast<std::size_t>(count));
  }
}

}  // namespace typing_bench
