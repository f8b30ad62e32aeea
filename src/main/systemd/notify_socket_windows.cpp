#include "main/systemd/notify_socket.hpp"

namespace tapwick {

// No service manager on Windows speaks this protocol.
std::optional<Notify> notify_from_environment() {
  return std::nullopt;
}

}  // namespace tapwick
