// Which keyboards a host outside or inside a service's host list is offered and may import, asked
// of sessions over a service of several keyboards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "console_log/testing/log_capture.hpp"
#include "device_service/device/locked_handler.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "device_service/log_targets.hpp"
#include "device_service/protocol/reply_builders.hpp"
#include "device_service/service/session.hpp"

namespace device_service::testing {
namespace {

using console_log::LogLevel;
using console_log::testing::CapturedRecord;
using console_log::testing::LogCapture;

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

std::vector<std::string> bus_ids(std::size_t keyboards) {
  std::vector<std::string> ids;
  for (std::uint32_t index = 0; index < keyboards; ++index) ids.push_back(keyboard_bus_id(index));
  return ids;
}

// The program's keyboards, each around a handler of its own, served with the hosts given, if any.
std::shared_ptr<UsbIpService> keyboards_service(std::size_t keyboards, const std::optional<std::string>& hosts) {
  std::vector<VirtualDevice> devices;
  for (std::uint32_t index = 0; index < keyboards; ++index) {
    devices.push_back(build_keyboard_device(std::make_shared<LockedKeyboard>(), index).value());
  }
  std::optional<HostAllowList> list;
  if (hosts) {
    auto parsed = HostAllowList::parse(*hosts, bus_ids(keyboards));
    if (!parsed) throw std::runtime_error(parsed.error().reason);
    list = std::move(*parsed);
  }
  return UsbIpService::with_devices(std::move(devices), nullptr, std::move(list)).value();
}

UsbIpReply reply_to(Session& session, const UsbIpRequest& request) {
  Replies replies;
  session.handle(request, replies);
  if (replies.size() != 1) throw std::runtime_error("not one reply");
  return std::move(replies.front());
}

std::vector<std::string> listed(Session& session) {
  const UsbIpReply reply = reply_to(session, OpReqDevlist{});
  std::vector<std::string> ids;
  for (const DeviceRecord& record : std::get<OpRepDevlist>(reply).devices) ids.push_back(record.bus_id);
  return ids;
}

OpRepImport import_of(Session& session, const std::string& bus_id) {
  OpReqImport request;
  std::copy(bus_id.begin(), bus_id.end(), request.busid.begin());
  return std::get<OpRepImport>(reply_to(session, request));
}

// The refusal lines logged, at the level and on the target they belong to.
std::vector<std::string> refusals(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const CapturedRecord& record : log.records()) {
    if (record.message.starts_with("Import of") && record.level == LogLevel::Info &&
        record.target == service_log_target) {
      lines.push_back(record.message);
    }
  }
  return lines;
}

std::string refusal(const std::string& bus_id, const std::string& host) {
  return "Import of " + bus_id + " refused: " + host + " is not among the hosts allowed to import it";
}

struct HostSessionCase {
  std::string name;
  std::optional<std::string> hosts;  // none: the variable unset
  std::size_t keyboards;
  std::optional<std::uint32_t> peer;  // the host's IPv4 address, where it has one
  std::string peer_text;              // how the connection names it
  std::string named;                  // how a refusal names it
  std::vector<std::string> offered;   // what it lists, which is also what it may import
};

void PrintTo(const HostSessionCase& row, std::ostream* out) {
  *out << row.name;
}

const std::string lab = "0-0-0=10.0.0.5,0-0-1=10.0.0.6,*=192.168.7.0/24";

class HostSessionTest : public ::testing::TestWithParam<HostSessionCase> {};

// Each keyboard in turn: the host imports what it is offered, and is refused the rest as a device
// another host holds is refused, with the info line where a list refuses it.
TEST_P(HostSessionTest, AHostListsAndImportsOnlyTheKeyboardsItIsAllowed) {
  const HostSessionCase& row = GetParam();
  Session session(keyboards_service(row.keyboards, row.hosts), {row.peer_text, row.peer});
  EXPECT_EQ(listed(session), row.offered);
  LogCapture log;
  std::vector<std::string> expected_refusals;
  for (const std::string& bus_id : bus_ids(row.keyboards)) {
    SCOPED_TRACE(bus_id);
    const OpRepImport reply = import_of(session, bus_id);
    if (std::ranges::find(row.offered, bus_id) != row.offered.end()) {
      EXPECT_EQ(reply.status, status_success);
      ASSERT_TRUE(reply.device);
      EXPECT_EQ(reply.device->bus_id, bus_id);
    } else {
      EXPECT_EQ(reply, import_reply_failure());
      expected_refusals.push_back(refusal(bus_id, row.named));
    }
  }
  // No keyboard by that name: refused without a line, with or without a list.
  EXPECT_EQ(import_of(session, "0-0-99"), import_reply_failure());
  EXPECT_EQ(refusals(log), expected_refusals);
}

INSTANTIATE_TEST_SUITE_P(
    HostList, HostSessionTest,
    ::testing::Values(
        HostSessionCase{"UnsetOffersEveryKeyboardToEveryHost", std::nullopt, 3, ipv4(10, 0, 0, 7), "10.0.0.7:4000",
                        "", {"0-0-0", "0-0-1", "0-0-2"}},
        HostSessionCase{"UnsetOffersToAHostWithoutIPv4Address", std::nullopt, 1, std::nullopt, "[::1]:4000", "",
                        {"0-0-0"}},
        HostSessionCase{"OwnEntryAndStar", lab, 3, ipv4(10, 0, 0, 5), "10.0.0.5:4000", "10.0.0.5", {"0-0-0"}},
        HostSessionCase{"AnotherOwnEntry", lab, 3, ipv4(10, 0, 0, 6), "10.0.0.6:4000", "10.0.0.6", {"0-0-1"}},
        HostSessionCase{"InTheStarBlock", lab, 3, ipv4(192, 168, 7, 9), "192.168.7.9:4000", "192.168.7.9",
                        {"0-0-0", "0-0-1", "0-0-2"}},
        HostSessionCase{"OutsideEveryEntry", lab, 3, ipv4(192, 168, 8, 9), "192.168.8.9:4000", "192.168.8.9", {}},
        HostSessionCase{"AHostWithoutIPv4AddressIsNeverAllowed", "0.0.0.0/0", 2, std::nullopt, "[::1]:4000",
                        "[::1]:4000", {}},
        HostSessionCase{"AHostWhoseAddressIsNotKnown", "0.0.0.0/0", 1, std::nullopt, "",
                        "a host of unknown address", {}},
        HostSessionCase{"LocalhostOnly", "127.0.0.1", 2, ipv4(127, 0, 0, 1), "127.0.0.1:4000", "127.0.0.1",
                        {"0-0-0", "0-0-1"}},
        HostSessionCase{"AnotherLoopbackAddress", "127.0.0.1", 2, ipv4(127, 0, 0, 2), "127.0.0.2:4000", "127.0.0.2",
                        {}}),
    [](const ::testing::TestParamInfo<HostSessionCase>& info) { return info.param.name; });

// A host sees the keyboards it may import in the order they are offered, which changes as they
// are given back, not in the order of the list or of their bus ids.
TEST(HostListTest, TheListKeepsTheOfferedOrder) {
  const auto service = keyboards_service(4, "0-0-0=10.0.0.1,0-0-2=10.0.0.1,0-0-3=10.0.0.1,*=10.0.0.2");
  Session first(service, {"10.0.0.1:1", ipv4(10, 0, 0, 1)});
  Session other(service, {"10.0.0.2:1", ipv4(10, 0, 0, 2)});
  EXPECT_EQ(listed(first), (std::vector<std::string>{"0-0-0", "0-0-2", "0-0-3"}));
  ASSERT_EQ(import_of(other, "0-0-0").status, status_success);
  EXPECT_EQ(listed(first), (std::vector<std::string>{"0-0-2", "0-0-3"}));
  other.end();
  EXPECT_EQ(listed(first), (std::vector<std::string>{"0-0-2", "0-0-3", "0-0-0"}));
  EXPECT_EQ(listed(other), (std::vector<std::string>{"0-0-1", "0-0-2", "0-0-3", "0-0-0"}));
}

// A keyboard another host holds is refused alike to a host in its list and one outside it; only
// the outsider's try is logged, and it does not take the keyboard from its holder.
TEST(HostListTest, AHeldKeyboardIsRefusedAlikeButOnlyTheOutsiderIsLogged) {
  const auto service = keyboards_service(2, "0-0-0=10.0.0.1,10.0.0.2");
  Session holder(service, {"10.0.0.1:1", ipv4(10, 0, 0, 1)});
  Session allowed(service, {"10.0.0.2:1", ipv4(10, 0, 0, 2)});
  Session outsider(service, {"10.0.0.3:1", ipv4(10, 0, 0, 3)});
  ASSERT_EQ(import_of(holder, "0-0-0").status, status_success);
  LogCapture log;
  EXPECT_EQ(import_of(allowed, "0-0-0"), import_reply_failure());
  EXPECT_EQ(import_of(outsider, "0-0-0"), import_reply_failure());
  EXPECT_EQ(refusals(log), std::vector{refusal("0-0-0", "10.0.0.3")});
  EXPECT_TRUE(holder.holds_device());
  holder.end();
  EXPECT_EQ(import_of(outsider, "0-0-0"), import_reply_failure());
  EXPECT_EQ(import_of(allowed, "0-0-0").status, status_success);
}

}  // namespace
}  // namespace device_service::testing
