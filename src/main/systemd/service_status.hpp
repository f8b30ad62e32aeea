#pragma once

// The one line a service manager shows for the program (`systemctl status`): whether it listens,
// which host holds the keyboard and since when (with several keyboards, how many are held and how
// many offered), and what has been typed. Kept current on each
// event, but sent at most once per gap whatever the load: a burst of events gives one line at the
// end of the gap, with the state as it then stands.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_service/service/attachment_observer.hpp"
#include "main/systemd/notify_socket.hpp"

namespace tapwick {

struct StatusFacts {
  std::vector<std::string> listening_on;  // the address of each listener that listens
  std::size_t keyboards = 1;
  std::size_t held = 0;                   // keyboards a host holds
  std::optional<std::string> holder;      // the host that holds the keyboard, of one
  std::chrono::system_clock::time_point held_since;
  std::uint64_t chords_to_holder = 0;   // chords typed while the holder held it
  std::uint64_t chords = 0;             // chords typed since start, on each keyboard
  std::uint64_t keys_from_control = 0;  // keys typed through the control socket
};

// "Listening on 0.0.0.0:3240; 192.0.2.15:50712 holds the keyboard since 2026-12-17T01:20:03Z
// (4 chords); 12 chords typed", and so on; with several keyboards "Listening on 0.0.0.0:3240; 3
// keyboards held, 253 offered; 12 chords typed on each".
[[nodiscard]] std::string status_text(const StatusFacts& facts);

inline constexpr std::chrono::milliseconds status_gap{250};

class ServiceStatus final : public device_service::AttachmentObserver,
                            public std::enable_shared_from_this<ServiceStatus> {
 public:
  // Lines are sent from handlers on `executor`, which must run one handler at a time.
  ServiceStatus(asio::any_io_executor executor, Notify notify, std::size_t keyboards = 1,
                std::chrono::milliseconds gap = status_gap);

  void listening(std::string_view address);
  void chord_typed();
  void keys_typed(std::uint64_t keys);

  void imported(std::string_view bus_id, std::string_view host) noexcept override;
  void released(std::string_view bus_id) noexcept override;

 private:
  // Runs `change` on the facts and sees that a line goes out.
  template <typename Change>
  void update(Change&& change) noexcept;
  void send_when_due();

  asio::any_io_executor executor_;
  Notify notify_;
  std::chrono::milliseconds gap_;
  asio::steady_timer timer_;  // touched on the executor only
  std::chrono::steady_clock::time_point last_sent_{};

  std::mutex mutex_;
  StatusFacts facts_;
  bool send_pending_ = false;
};

}  // namespace tapwick
