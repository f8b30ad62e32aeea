/*
 * Drives a receive buffer through its cycle: prepare hands out room, commit counts what was
 * written, pending shows it and consume releases it. One test keeps unread bytes across reads, the
 * other checks that memory is given back after a large transfer.
 */
#include "device_service/request_buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace device_service {
namespace {

using ::testing::ElementsAre;
using ::testing::Le;

// A failed ASSERT leaves only this helper, before the copy could run past the room, and the
// calling test goes on.
void receive(RequestBuffer& buffer, std::initializer_list<std::uint8_t> bytes) {
  const std::span<std::uint8_t> room = buffer.prepare();
  ASSERT_GE(room.size(), bytes.size());
  std::ranges::copy(bytes, room.begin());
  buffer.commit(bytes.size());
}

TEST(RequestBufferTest, KeepsTheSurplusAfterWhatWasConsumed) {
  RequestBuffer buffer(4);
  receive(buffer, {1, 2, 3, 4});
  buffer.consume(3);
  EXPECT_THAT(buffer.pending(), ElementsAre(4));
  receive(buffer, {5, 6});
  EXPECT_THAT(buffer.pending(), ElementsAre(4, 5, 6));
  buffer.consume(3);
  EXPECT_TRUE(buffer.pending().empty());
}

TEST(RequestBufferTest, GivesBackTheMemoryOfALargeTransferOnceItIsConsumed) {
  RequestBuffer buffer(64 * 1024);
  std::size_t received = 0;
  // Receiving over twice kept_capacity makes sure that consuming has memory to give back.
  while (received <= 2 * RequestBuffer::kept_capacity) {
    const std::span<std::uint8_t> room = buffer.prepare();
    std::iota(room.begin(), room.end(), std::uint8_t{0});
    buffer.commit(room.size());
    received += room.size();
    ASSERT_THAT(buffer.capacity(), Le(2 * (received + 64 * 1024))) << "grows only with what arrived";
  }
  ASSERT_EQ(buffer.pending().size(), received);
  buffer.consume(received);
  EXPECT_THAT(buffer.capacity(), Le(RequestBuffer::kept_capacity));
}

}  // namespace
}  // namespace device_service
