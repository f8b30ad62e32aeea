#include "device_service/protocol/request_buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace device_service {
namespace {

using ::testing::ElementsAre;
using ::testing::Le;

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

// Ten thousand idle connections each keep what one small request needed, not a large read room.
TEST(RequestBufferTest, ASmallRequestLeavesASmallBuffer) {
  RequestBuffer buffer;
  receive(buffer, {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0});
  buffer.consume(8);
  EXPECT_THAT(buffer.capacity(), Le(RequestBuffer::initial_read_size));
}

// A large OUT transfer is taken in reads that double with what has arrived, so it costs a few
// dozen reads rather than thousands, and no read's room runs ahead of the bytes received.
TEST(RequestBufferTest, RoomGrowsWithWhatArrivedUpToTheReadSize) {
  RequestBuffer buffer;
  std::size_t received = 0;
  int reads = 0;
  std::size_t largest_room = 0;
  while (received < 1024 * 1024) {
    const std::span<std::uint8_t> room = buffer.prepare();
    ASSERT_THAT(room.size(), Le(std::max(received, RequestBuffer::initial_read_size)));
    largest_room = std::max(largest_room, room.size());
    buffer.commit(room.size());
    received += room.size();
    ++reads;
  }
  EXPECT_EQ(largest_room, RequestBuffer::default_read_size);
  EXPECT_THAT(reads, Le(24));
  EXPECT_EQ(buffer.pending().size(), received);
}

TEST(RequestBufferTest, GivesBackTheMemoryOfALargeTransferOnceItIsConsumed) {
  RequestBuffer buffer(64 * 1024);
  std::size_t received = 0;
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

// The next request's first bytes often arrive in the same read as the end of a large one: they
// move to a small buffer of their own rather than keeping the large one alive.
TEST(RequestBufferTest, GivesBackTheMemoryOfALargeTransferWhenTheNextRequestHasBegun) {
  RequestBuffer buffer;
  std::size_t received = 0;
  while (received < 2 * 1024 * 1024) {
    const std::span<std::uint8_t> room = buffer.prepare();
    std::iota(room.begin(), room.end(), static_cast<std::uint8_t>(received));
    buffer.commit(room.size());
    received += room.size();
  }
  const std::vector<std::uint8_t> next_request(buffer.pending().end() - 8, buffer.pending().end());
  buffer.consume(received - 8);
  EXPECT_THAT(buffer.capacity(), Le(RequestBuffer::kept_capacity));
  EXPECT_THAT(buffer.pending(), ::testing::ElementsAreArray(next_request));
  receive(buffer, {1, 2});
  EXPECT_EQ(buffer.pending().size(), 10u);
}

}  // namespace
}  // namespace device_service
