#pragma once

// A host that keeps several interrupt IN polls in flight, as USB/IP clients may and Windows hosts
// do: each completion is checked to be the oldest poll's, and a new poll goes out at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "load/lockstep_client.hpp"

namespace usbip_load {

// Imports the keyboard, sends `polls` polls, then sends a new one for every completion, for
// `duration`. The polls still held at the end are unlinked and not counted. `before_closing` runs
// after the last completion, while the connection is still open.
[[nodiscard]] LockstepResult run_queued_polls(
    std::uint16_t port, std::size_t polls, std::chrono::milliseconds duration,
    const std::function<void()>& before_closing = [] {});
// The same on a connection that has imported a keyboard already.
[[nodiscard]] LockstepResult run_queued_polls_on(BlockingConnection& connection, std::size_t polls,
                                                 std::chrono::milliseconds duration,
                                                 const std::function<void()>& before_closing);

}  // namespace usbip_load
