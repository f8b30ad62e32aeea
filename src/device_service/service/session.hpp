#pragma once

// What one connection decides, apart from its socket: which reply answers which request, the
// device it has imported, and the interrupt IN polls it holds. The connection reads a request,
// asks its session, writes what the session answers and, while polls are held, waits on what the
// session names and asks it again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_service/device/attachment_state.hpp"
#include "device_service/device/device_model.hpp"
#include "device_service/device/input_signal.hpp"
#include "device_service/device/setup_packet.hpp"
#include "device_service/protocol/device_record.hpp"
#include "device_service/protocol/messages.hpp"
#include "device_service/service/usbip_service.hpp"

namespace device_service {

// What ends the wait of a connection whose polls are held, besides its host speaking: a ring of
// `signal` after `seen`, or the `deadline` of an idle period.
struct PollWake {
  InputSignal* signal;
  InputSignal::Generation seen;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Who is at the other end of a connection: its address and port as text, for the service's
// observer and the log, and its IPv4 address, for the service's host list, where it has one.
struct PeerAddress {
  std::string text;
  std::optional<std::uint32_t> ipv4;
};

// The replies a request or a wake gives, in the order they are written.
using Replies = std::vector<UsbIpReply>;

// One per connection. It holds at most one imported device, and gives it back when it ends.
class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // Polls a connection holds at most; a poll past them makes room by completing the oldest empty,
  // as an answer at once did before polls were held.
  static constexpr std::size_t max_held_polls = 32;

  explicit Session(std::shared_ptr<UsbIpService> service, PeerAddress peer = {})
      : service_(std::move(service)), peer_(std::move(peer)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { end(); }

  // Appends the request's replies: one, none for an interrupt IN poll the device had nothing for
  // (it is held), and for an UNLINK of a held poll that poll's empty completion first.
  void handle(const UsbIpRequest& request, Replies& replies);

  // What the connection waits on while polls are held; none while it holds none.
  [[nodiscard]] std::optional<PollWake> poll_wake() const;

  // Asks the device again for the held polls, oldest first, and appends the completions of those
  // it now has something for, and of those whose idle period has passed by `now` (with the
  // interface's idle report). On each endpoint the first poll still held keeps the rest waiting,
  // so the polls complete in the order the host queued them.
  void wake(Clock::time_point now, Replies& replies);

  // Lists of this many devices at most keep their memory for the next list: a long one is built
  // anew each time rather than kept by a connection that may never list again.
  static constexpr std::size_t kept_list_devices = 32;

  // Takes back the memory of a device list once its reply has been encoded, for the next list.
  void recycle(UsbIpReply& reply);

  // Gives the imported device back, if any, and drops the polls held on it; the session can go on
  // and import again.
  void end() noexcept;

  [[nodiscard]] bool holds_device() const { return device_ != nullptr; }
  [[nodiscard]] std::size_t held_polls() const { return held_.size(); }

 private:
  // A poll the device had nothing for: what it is completed with, and what wakes it.
  struct HeldPoll {
    UsbIpHeader header;
    std::uint32_t transfer_buffer_length;
    EndpointMatch target;
    SetupPacket setup;
    InputSignal* signal;
    InputSignal::Generation seen;  // read before the device was last asked
    std::optional<std::chrono::milliseconds> idle_period;
    std::optional<Clock::time_point> deadline;
  };

  void answer(const OpReqDevlist& request, Replies& replies);
  void answer(const OpReqImport& request, Replies& replies);
  void answer(const UsbIpCmdSubmit& request, Replies& replies);
  void answer(const UsbIpCmdUnlink& request, Replies& replies);
  void hold(const UsbIpCmdSubmit& request, const EndpointMatch& target, const SetupPacket& setup,
            InputSignal* signal, InputSignal::Generation seen, std::optional<std::chrono::milliseconds> idle_period,
            Replies& replies);

  std::shared_ptr<UsbIpService> service_;
  PeerAddress peer_;
  SharedDevice device_;
  AttachmentState attachment_;        // what the host set on device_ since it imported it
  std::vector<DeviceRecord> listed_;  // lent to each device list reply and taken back
  std::vector<HeldPoll> held_;        // oldest first; keeps its room
};

}  // namespace device_service
