#pragma once

// Typing into several keyboards at once, measured as their hosts see it: host K imports keyboard
// 0-0-K and polls it over loopback, and a control client of its own has tapwick type into it, all
// at the same time. The keys a second all hosts receive together, against one keyboard's rate
// typed alone in the same run.
//
// The server must offer at least that many keyboards and run with a control socket and
// TAPWICK_CHORD=none, so that every report with a key down is a typed one. Each host's connection
// is opened from a thread on a processor of its own, as hosts on a network arrive through
// different receive queues.

#include <cstddef>
#include <cstdint>
#include <string>

namespace typing_bench {

// Prints the figures; false, with what went wrong printed, when a text arrived incomplete, out of
// order or at another host, or tapwick refused a command.
bool measure_lab_typing(const std::string& socket, std::uint16_t port, std::size_t keyboards, bool smoke);

}  // namespace typing_bench
