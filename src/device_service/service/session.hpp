#pragma once

// What one connection decides, apart from its socket: which reply answers which request, the
// device it has imported, and when a poll is to be held. The connection reads a request, asks its
// session, waits where the session says, and writes what the session answers.

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "device_service/device/attachment_state.hpp"
#include "device_service/device/device_model.hpp"
#include "device_service/device/input_signal.hpp"
#include "device_service/device/setup_packet.hpp"
#include "device_service/protocol/device_record.hpp"
#include "device_service/protocol/messages.hpp"
#include "device_service/service/usbip_service.hpp"

namespace device_service {

// A poll the device had nothing for. The connection holds it until input comes, the host speaks or
// the interface's idle period (if it has one) passes, and then asks the session to complete it. It
// points into the request, which the connection keeps until then.
struct HeldPoll {
  const UsbIpCmdSubmit* request;
  EndpointMatch target;
  SetupPacket setup;
  InputSignal* signal;
  InputSignal::Generation seen;  // read before the device was asked
  std::optional<std::chrono::milliseconds> idle_period;
};

// What a request gets: its reply, or a poll to hold first.
using Answer = std::variant<UsbIpReply, HeldPoll>;

// One per connection. It holds at most one imported device, and gives it back when it ends.
class Session {
 public:
  explicit Session(std::shared_ptr<UsbIpService> service) : service_(std::move(service)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { end(); }

  [[nodiscard]] Answer handle(const UsbIpRequest& request);
  // A held poll points into its request, so the request must outlive the answer.
  Answer handle(UsbIpRequest&& request) = delete;

  // Asks the device again once the wait is over and completes the poll with whatever it gives; once
  // the idle period has passed with nothing new, with the interface's idle report.
  [[nodiscard]] UsbIpReply complete(const HeldPoll& poll, bool idle_period_passed);

  // Takes back the memory of a device list once its reply has been encoded, for the next list.
  void recycle(UsbIpReply& reply);

  // Gives the imported device back, if any; the session can go on and import again.
  void end() noexcept;

  [[nodiscard]] bool holds_device() const { return device_ != nullptr; }

 private:
  Answer answer(const OpReqDevlist& request);
  Answer answer(const OpReqImport& request);
  Answer answer(const UsbIpCmdSubmit& request);
  Answer answer(const UsbIpCmdUnlink& request);

  std::shared_ptr<UsbIpService> service_;
  SharedDevice device_;
  AttachmentState attachment_;        // what the host set on device_ since it imported it
  std::vector<DeviceRecord> listed_;  // lent to each device list reply and taken back
};

}  // namespace device_service
