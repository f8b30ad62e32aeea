#include "console_log/thread_buffer.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <thread>
#include <vector>

namespace console_log::detail {
namespace {

struct TestText;
using Buffer = ThreadBuffer<TestText>;

// Long enough to leave the buffer's inline storage for the heap.
const std::string long_text(1000, 'x');

void append(fmt::memory_buffer& buffer, std::string_view text) {
  buffer.append(text.data(), text.data() + text.size());
}

TEST(ThreadBufferTest, ThreadGetsItsBufferBackEmptiedWithItsCapacity) {
  const char* first = nullptr;
  Buffer::lend([&](fmt::memory_buffer& buffer) {
    append(buffer, long_text);
    first = buffer.data();
  });
  Buffer::lend([&](fmt::memory_buffer& buffer) {
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_GE(buffer.capacity(), long_text.size());
    EXPECT_EQ(buffer.data(), first);
  });
}

// One huge message (a large transfer logged byte by byte) must not leave every thread that
// logged it holding its size.
TEST(ThreadBufferTest, BufferGrownByAHugeLineIsGivenBackAfterIt) {
  const std::string huge(4 * 1024 * 1024, 'x');
  Buffer::lend([&](fmt::memory_buffer& buffer) { append(buffer, huge); });
  Buffer::lend([](fmt::memory_buffer& buffer) {
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_LE(buffer.capacity(), Buffer::kept_capacity);
  });
}

TEST(ThreadBufferTest, BufferLentWhileInUseIsAnotherOne) {
  Buffer::lend([](fmt::memory_buffer& outer) {
    append(outer, "outer");
    Buffer::lend([&](fmt::memory_buffer& inner) {
      EXPECT_NE(&inner, &outer);
      EXPECT_EQ(inner.size(), 0u);
      append(inner, long_text);
    });
    EXPECT_EQ(fmt::to_string(outer), "outer");
  });
  // The outer lend gave the thread's buffer back: it is lent again, not a temporary one.
  const char* again = nullptr;
  Buffer::lend([&](fmt::memory_buffer& buffer) {
    append(buffer, long_text);
    again = buffer.data();
  });
  Buffer::lend([&](fmt::memory_buffer& buffer) { EXPECT_EQ(buffer.data(), again); });
}

// Threads that used their buffers exiting together: their buffers must be freed once each, and on
// storage that is still theirs.
TEST(ThreadBufferTest, ThreadsExitingTogetherKeepTheirOwnBuffers) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] {
        const std::string text = long_text + std::to_string(i);
        for (int line = 0; line < 3; ++line) {
          Buffer::lend([&](fmt::memory_buffer& buffer) {
            append(buffer, text);
            std::this_thread::yield();
            seen[i] = fmt::to_string(buffer);
          });
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], long_text + std::to_string(i));
  }
}

#ifdef _WIN32
// A fiber-local slot made after the buffer's has its callback run after the buffer's own at thread
// exit, when the buffer is freed: each lend there must get a temporary buffer, not a state that
// nothing would free again.
TEST(ThreadBufferTest, LendingAfterThreadExitFreedTheBufferGetsTemporaryOnes) {
  struct Late {
    std::string text;
    std::size_t capacity_after_long_text = 0;
  } late;
  std::thread([&late] {
    Buffer::lend([](fmt::memory_buffer& buffer) { append(buffer, long_text); });
    const DWORD slot = FlsAlloc([](void* value) {
      auto& seen = *static_cast<Late*>(value);
      Buffer::lend([&](fmt::memory_buffer& buffer) {
        append(buffer, long_text);
        seen.text = fmt::to_string(buffer);
      });
      Buffer::lend([&](fmt::memory_buffer& buffer) { seen.capacity_after_long_text = buffer.capacity(); });
    });
    ASSERT_NE(slot, FLS_OUT_OF_INDEXES);
    FlsSetValue(slot, &late);
  }).join();
  EXPECT_EQ(late.text, long_text);
  EXPECT_LT(late.capacity_after_long_text, long_text.size());
}
#endif

}  // namespace
}  // namespace console_log::detail
