#include "device_service/service/host_allow_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace device_service::testing {
namespace {

std::vector<std::string> bus_ids(std::size_t keyboards) {
  std::vector<std::string> ids;
  for (std::size_t index = 0; index < keyboards; ++index) ids.push_back("0-0-" + std::to_string(index));
  return ids;
}

std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

struct Probe {
  std::string bus_id;
  std::optional<std::uint32_t> peer;
  bool allowed;
};

struct ListCase {
  std::string name;
  std::string value;
  std::size_t keyboards;
  std::vector<Probe> probes;
};

void PrintTo(const ListCase& row, std::ostream* out) {
  *out << row.name;
}

class HostAllowListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(HostAllowListTest, AllowsExactlyTheHostsGivenForTheDeviceOrForAll) {
  const ListCase& row = GetParam();
  const auto list = HostAllowList::parse(row.value, bus_ids(row.keyboards));
  ASSERT_TRUE(list) << list.error().reason;
  for (const Probe& probe : row.probes) {
    EXPECT_EQ(list->allows(probe.bus_id, probe.peer), probe.allowed)
        << probe.bus_id << " from " << (probe.peer ? std::to_string(*probe.peer) : "an unknown address");
  }
}

INSTANTIATE_TEST_SUITE_P(
    HostAllowList, HostAllowListTest,
    ::testing::Values(
        ListCase{"AnEntryWithoutKeyKeepsEveryDeviceToIt",
                 "127.0.0.1",
                 3,
                 {{"0-0-0", ipv4(127, 0, 0, 1), true},
                  {"0-0-2", ipv4(127, 0, 0, 1), true},
                  {"0-0-2", ipv4(127, 0, 0, 2), false},
                  {"0-0-0", std::nullopt, false}}},
        ListCase{"EntriesWithoutKeyBelongToTheKeyBeforeThem",
                 "0-0-0=10.0.0.5,10.0.0.9",
                 2,
                 {{"0-0-0", ipv4(10, 0, 0, 5), true},
                  {"0-0-0", ipv4(10, 0, 0, 9), true},
                  {"0-0-0", ipv4(10, 0, 0, 6), false},
                  // Set, but naming no host for it: no host at all.
                  {"0-0-1", ipv4(10, 0, 0, 5), false},
                  {"0-0-1", ipv4(10, 0, 0, 9), false}}},
        ListCase{"ADeviceHasItsOwnHostsAndThoseOfEveryDevice",
                 "0-0-0=10.0.0.5,0-0-1=10.0.0.6,*=192.168.7.0/24",
                 3,
                 {{"0-0-0", ipv4(10, 0, 0, 5), true},
                  {"0-0-0", ipv4(10, 0, 0, 6), false},
                  {"0-0-0", ipv4(192, 168, 7, 200), true},
                  {"0-0-1", ipv4(10, 0, 0, 6), true},
                  {"0-0-1", ipv4(10, 0, 0, 5), false},
                  {"0-0-2", ipv4(192, 168, 7, 0), true},
                  {"0-0-2", ipv4(192, 168, 7, 255), true},
                  {"0-0-2", ipv4(192, 168, 8, 1), false},
                  {"0-0-2", ipv4(10, 0, 0, 5), false}}},
        ListCase{"AStarEntryGoesBackToEveryDevice",
                 "0-0-0=10.0.0.1,*=10.0.0.2,10.0.0.3,0-0-1=10.0.0.4",
                 2,
                 {{"0-0-1", ipv4(10, 0, 0, 3), true},
                  {"0-0-1", ipv4(10, 0, 0, 1), false},
                  {"0-0-0", ipv4(10, 0, 0, 4), false},
                  {"0-0-0", ipv4(10, 0, 0, 3), true}}},
        ListCase{"HostBitsOfABlockAreMaskedOff",
                 "10.1.2.3/8",
                 1,
                 {{"0-0-0", ipv4(10, 0, 0, 0), true},
                  {"0-0-0", ipv4(10, 255, 255, 255), true},
                  {"0-0-0", ipv4(11, 0, 0, 0), false},
                  {"0-0-0", ipv4(9, 255, 255, 255), false}}},
        ListCase{"PrefixesZeroAnd32AndOddOnes",
                 "0-0-0=0.0.0.0/0,0-0-1=1.2.3.4/32,0-0-2=172.16.0.0/12",
                 3,
                 {{"0-0-0", ipv4(255, 255, 255, 255), true},
                  {"0-0-0", ipv4(0, 0, 0, 0), true},
                  {"0-0-0", std::nullopt, false},
                  {"0-0-1", ipv4(1, 2, 3, 4), true},
                  {"0-0-1", ipv4(1, 2, 3, 5), false},
                  {"0-0-2", ipv4(172, 31, 255, 255), true},
                  {"0-0-2", ipv4(172, 32, 0, 0), false},
                  {"0-0-2", ipv4(172, 15, 255, 255), false}}},
        ListCase{"BlanksAroundEntriesAreIgnored",
                 " \t0-0-1=10.0.0.1 ,  10.0.0.2\t",
                 2,
                 {{"0-0-1", ipv4(10, 0, 0, 1), true},
                  {"0-0-1", ipv4(10, 0, 0, 2), true},
                  {"0-0-0", ipv4(10, 0, 0, 1), false}}},
        ListCase{"ABusIdTheListWasNotMadeForIsAllowedToNoHost",
                 "0.0.0.0/0",
                 2,
                 {{"0-0-1", ipv4(10, 0, 0, 1), true}, {"0-0-2", ipv4(10, 0, 0, 1), false}, {"", 1, false}}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

struct ErrorCase {
  std::string value;
  HostListError error;
};

void PrintTo(const ErrorCase& row, std::ostream* out) {
  *out << "'" << row.value << "'";
}

class HostAllowListErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HostAllowListErrorTest, NamesTheEntryAndWhatIsWrongWithIt) {
  const auto list = HostAllowList::parse(GetParam().value, bus_ids(3));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    HostAllowList, HostAllowListErrorTest,
    ::testing::Values(ErrorCase{"", {1, "it is empty"}}, ErrorCase{" \t ", {1, "it is empty"}},
                      ErrorCase{"10.0.0.1,", {2, "it is empty"}}, ErrorCase{"10.0.0.1,,10.0.0.2", {2, "it is empty"}},
                      ErrorCase{"0-0-3=10.0.0.1", {1, "'0-0-3' is not a served bus id"}},
                      ErrorCase{"=10.0.0.1", {1, "'' is not a served bus id"}},
                      ErrorCase{"0-0-0 =10.0.0.1", {1, "'0-0-0 ' is not a served bus id"}},
                      ErrorCase{"0-0-0=0-0-1=10.0.0.1", {1, "'0-0-1=10.0.0.1' is not an IPv4 address"}},
                      ErrorCase{"0-0-0= 10.0.0.1", {1, "' 10.0.0.1' is not an IPv4 address"}},
                      ErrorCase{"10.0.0.256", {1, "'10.0.0.256' is not an IPv4 address"}},
                      ErrorCase{"10.0.0", {1, "'10.0.0' is not an IPv4 address"}},
                      ErrorCase{"10.0.0.1.2", {1, "'10.0.0.1.2' is not an IPv4 address"}},
                      ErrorCase{"10.0.0.", {1, "'10.0.0.' is not an IPv4 address"}},
                      ErrorCase{"010.0.0.1", {1, "'010.0.0.1' is not an IPv4 address"}},
                      ErrorCase{"10.0.0.-1", {1, "'10.0.0.-1' is not an IPv4 address"}},
                      ErrorCase{"10.0.0.1000", {1, "'10.0.0.1000' is not an IPv4 address"}},
                      ErrorCase{"10. 0.0.1", {1, "'10. 0.0.1' is not an IPv4 address"}},
                      ErrorCase{"localhost", {1, "'localhost' is not an IPv4 address"}},
                      ErrorCase{"::1", {1, "'::1' is not an IPv4 address"}},
                      ErrorCase{"10.0.0.0/33", {1, "'33' is not a prefix length from 0 to 32"}},
                      ErrorCase{"10.0.0.0/", {1, "'' is not a prefix length from 0 to 32"}},
                      ErrorCase{"10.0.0.0/08", {1, "'08' is not a prefix length from 0 to 32"}},
                      ErrorCase{"10.0.0.0/8/8", {1, "'8/8' is not a prefix length from 0 to 32"}},
                      ErrorCase{"10.0.0.1,0-0-0=10.0.0.2,300.0.0.1", {3, "'300.0.0.1' is not an IPv4 address"}}));

}  // namespace
}  // namespace device_service::testing
