// Who may list and import the keyboard, told by the address a client connects from.

#include "support/service_fixture.hpp"

namespace device_service::testing {
namespace {

HostAllowList only_for(const std::string& hosts) {
  const std::vector<std::string> served{"0-0-0"};
  return HostAllowList::parse(hosts, served).value();
}

class HostListConnectionTest : public ServiceTest {
 protected:
  HostListConnectionTest() : ServiceTest(default_idle_timeout, nullptr, program_keyboard, only_for("0-0-0=127.0.0.2")) {}

  UsbIpTestClient connect_from(const std::string& source) const {
    auto client = UsbIpTestClient::connect_from(source, port);
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
  }
};

TEST_F(HostListConnectionTest, OnlyTheListedAddressListsAndImportsTheKeyboard) {
  LogCapture log;
  UsbIpTestClient outsider = connect_from("127.0.0.1");
  EXPECT_EQ(hex(list(outsider)), hex(empty_list));
  EXPECT_EQ(hex(import(outsider)), hex(import_failure));
  UsbIpTestClient allowed = connect_from("127.0.0.2");
  EXPECT_EQ(hex(list(allowed)), hex(list_with_keyboard));
  EXPECT_EQ(hex(import(allowed)), hex(import_success));
  // The keyboard is the allowed host's now: it answers its requests.
  EXPECT_EQ(submit(allowed, submit_request(1, direction_in, 0, 18, setup_bytes(0x80, 6, 0x0100, 0, 18))).status, 0);

  EXPECT_THAT(log.records(),
              Contains(CapturedRecord{LogLevel::Info, std::string(service_log_target),
                                      "Import of 0-0-0 refused: 127.0.0.1 is not among the hosts allowed to import it"}));
  EXPECT_EQ(std::ranges::count_if(log.records(),
                                  [](const CapturedRecord& record) { return record.message.starts_with("Import of"); }),
            1);
}

}  // namespace
}  // namespace device_service::testing
