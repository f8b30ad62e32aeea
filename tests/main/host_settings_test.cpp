#include "main/host_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tapwick {
namespace {

std::vector<std::string> keyboards(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t index = 0; index < count; ++index) ids.push_back("0-0-" + std::to_string(index));
  return ids;
}

TEST(HostSettingsTest, UnsetIsNoListAndAValueIsTheList) {
  EXPECT_EQ(hosts_setting(std::nullopt, keyboards(4)).value(), std::nullopt);
  const auto hosts = hosts_setting("0-0-3=10.0.0.5,*=192.168.7.0/24", keyboards(4)).value();
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->allows("0-0-3", 0x0A000005));
  EXPECT_TRUE(hosts->allows("0-0-0", 0xC0A80701));
  EXPECT_FALSE(hosts->allows("0-0-0", 0x0A000005));
}

struct Refusal {
  const char* value;
  std::size_t keyboards;
  std::string error;
};

TEST(HostSettingsTest, AnInvalidValueNamesTheVariableTheValueWhatIsAcceptedAndTheEntry) {
  const std::string accepted =
      "TAPWICK_HOSTS must be entries [BUS_ID=]ADDRESS joined by ',', each ADDRESS an IPv4 address or CIDR block "
      "(10.0.0.5, 192.168.7.0/24) and each BUS_ID ";
  for (const Refusal& row : {
           Refusal{"10.0.0.5,0-0-4=10.0.0.6", 4,
                   accepted + "one of 0-0-0 to 0-0-3 or *, as 0-0-0=10.0.0.5,*=192.168.7.0/24, not "
                              "'10.0.0.5,0-0-4=10.0.0.6' (entry 2: '0-0-4' is not a served bus id)"},
           Refusal{"", 1, accepted + "0-0-0 or *, as 0-0-0=10.0.0.5,*=192.168.7.0/24, not '' (entry 1: it is empty)"},
           Refusal{"10.0.0.0/33", 2,
                   accepted + "one of 0-0-0 to 0-0-1 or *, as 0-0-0=10.0.0.5,*=192.168.7.0/24, not '10.0.0.0/33' "
                              "(entry 1: '33' is not a prefix length from 0 to 32)"},
       }) {
    const auto hosts = hosts_setting(row.value, keyboards(row.keyboards));
    ASSERT_FALSE(hosts) << row.value;
    EXPECT_EQ(hosts.error(), row.error);
  }
}

}  // namespace
}  // namespace tapwick
