#include "load/queued_polls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <span>
#include <string>

#include "client_wire/byte_order.hpp"
#include "client_wire/layout.hpp"

namespace usbip_load {

namespace {

using Clock = std::chrono::steady_clock;

// Unlinks get seqnums of their own, apart from the polls'.
constexpr std::uint32_t first_unlink_seqnum = 0x8000'0000;

// A completion or an unlink answer, told apart by the command.
Framing frame_completion_or_unlink(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return client_wire::NeedMore{4};
  if (client_wire::be_at<std::uint32_t>(bytes, 0) == client_wire::usbip_ret_unlink) return frame_unlink_reply(bytes);
  return frame_transfer_reply(bytes);
}

// Unlinks every poll still held. A completion may come first for each, with data if the chord came
// meanwhile; each must be for the oldest poll still outstanding. Empty text when all is well.
std::string unlink_all(BlockingConnection& connection, std::deque<std::uint32_t>& outstanding) {
  Bytes reply;
  Bytes unlinks;
  std::uint32_t unlink_seqnum = first_unlink_seqnum;
  for (const std::uint32_t seqnum : outstanding) {
    const Bytes unlink = unlink_request(unlink_seqnum++, seqnum);
    unlinks.insert(unlinks.end(), unlink.begin(), unlink.end());
  }
  const std::size_t unlinked = outstanding.size();
  for (std::size_t answered = 0; answered < unlinked;) {
    // The unlinks go out with the first exchange; the later ones only read.
    if (auto failure = connection.exchange(unlinks, frame_completion_or_unlink, reply); !failure.empty())
      return failure;
    unlinks.clear();
    if (client_wire::be_at<std::uint32_t>(reply, 0) == client_wire::usbip_ret_unlink) {
      if (auto wrong = check_unlink_reply(reply, first_unlink_seqnum + static_cast<std::uint32_t>(answered));
          !wrong.empty()) {
        return wrong;
      }
      ++answered;
      continue;
    }
    if (outstanding.empty()) return "a completion after every poll had completed";
    if (auto wrong = check_poll_reply(reply, outstanding.front()); !wrong.empty()) return "unlinked poll: " + wrong;
    outstanding.pop_front();
  }
  if (!outstanding.empty()) return fmt::format("{} unlinked polls never completed", outstanding.size());
  return {};
}

}  // namespace

LockstepResult run_queued_polls(std::uint16_t port, std::size_t polls, std::chrono::milliseconds duration,
                                const std::function<void()>& before_closing) {
  auto connection = open_attached(port);
  if (!connection) {
    LockstepResult result;
    result.failure = connection.error();
    return result;
  }
  return run_queued_polls_on(*connection, polls, duration, before_closing);
}

LockstepResult run_queued_polls_on(BlockingConnection& connection, std::size_t polls,
                                   std::chrono::milliseconds duration,
                                   const std::function<void()>& before_closing) {
  LockstepResult result;
  std::deque<std::uint32_t> outstanding;
  std::uint32_t next_seqnum = 1;
  Bytes first_polls;
  for (std::size_t i = 0; i < polls; ++i) {
    outstanding.push_back(next_seqnum);
    const Bytes poll = interrupt_poll_request(next_seqnum++);
    first_polls.insert(first_polls.end(), poll.begin(), poll.end());
  }
  Bytes reply;
  Bytes to_send = std::move(first_polls);
  const auto start = Clock::now();
  const auto end = start + duration;
  for (;;) {
    const auto failure = connection.exchange(to_send, frame_transfer_reply, reply, end);
    if (failure == BlockingConnection::deadline_passed) break;
    if (!failure.empty()) {
      result.failure = failure;
      break;
    }
    // A host controller completes the polls on one endpoint in the order they were queued.
    if (auto wrong = check_poll_reply(reply, outstanding.front()); !wrong.empty()) {
      result.failure = fmt::format("{} (the oldest of {} polls outstanding)", wrong, outstanding.size());
      break;
    }
    outstanding.pop_front();
    ++result.round_trips;
    if (reply.size() > urb_header_size) ++result.reports;
    const auto data = std::span(reply).subspan(urb_header_size);
    if (std::ranges::any_of(data, [](std::uint8_t byte) { return byte != 0; })) ++result.pressed;
    outstanding.push_back(next_seqnum);
    to_send = interrupt_poll_request(next_seqnum++);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  before_closing();
  if (result.failure.empty()) result.failure = unlink_all(connection, outstanding);
  return result;
}

}  // namespace usbip_load
