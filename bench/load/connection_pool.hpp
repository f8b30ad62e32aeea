#pragma once

// Many connections on one thread, each sending OP_REQ_DEVLIST and checking its reply: in a loop,
// once and then held idle, or connect-list-close over and over.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "load/reply_checks.hpp"

namespace usbip_load {

enum class PoolMode {
  loop,   // every connection lists again as soon as its reply is in
  hold,   // every connection lists once and then stays open, idle
  churn,  // every slot connects, lists, closes, and starts again
};

struct PoolFigures {
  std::uint64_t replies = 0;  // valid device lists, counted from the moment every connection was open
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_served = 0;  // with at least one valid reply
  std::uint64_t failures = 0;            // invalid replies, and connections refused or broken
  std::uint64_t unserved = 0;            // loop and hold: connections that never had a valid reply
  std::string first_failure;
  double seconds = 0;  // from the moment every connection was open
};

class ConnectionPool {
 public:
  // Each device list must offer `keyboards` keyboards.
  ConnectionPool(std::uint16_t port, PoolMode mode, std::size_t keyboards = 1);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // loop: opens `count` connections and lets them list for `duration` once all are open.
  // hold: opens `count` connections and returns when each has been served once, or when none has
  //       made progress for `duration`; the connections stay open until close_all.
  // churn: keeps `count` slots busy for `duration`.
  // At most a few dozen connects are in flight at once, so the server's listen backlog never overflows.
  [[nodiscard]] PoolFigures run(std::size_t count, std::chrono::milliseconds duration);

  void close_all();

 private:
  enum class Phase { connecting, awaiting_reply, idle, closed };
  struct Slot {
    int descriptor = -1;
    Phase phase = Phase::closed;
    bool served = false;
    std::size_t received = 0;
    std::vector<std::uint8_t> bytes;  // room for one device list
  };

  void open(std::uint32_t index);
  void close(Slot& slot);
  void fail(Slot& slot, std::string reason);
  void send_request(std::uint32_t index);
  void on_connected(std::uint32_t index);
  void on_readable(std::uint32_t index);
  void on_valid_reply(std::uint32_t index);

  std::uint16_t port_;
  PoolMode mode_;
  std::size_t keyboards_;
  int epoll_ = -1;
  bool sending_ = true;  // false once the run's time is up
  std::size_t connecting_ = 0;
  std::vector<Slot> slots_;
  Bytes request_ = devlist_request();
  PoolFigures figures_;
};

}  // namespace usbip_load
