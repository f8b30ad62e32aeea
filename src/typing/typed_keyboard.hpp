#pragma once

// The keyboards the control socket types into, each by its bus id: the first is the one a
// connection starts on.

#include <memory>
#include <string>
#include <vector>

#include "device_service/device/input_signal.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"

namespace typing {

struct TypedKeyboard {
  std::string bus_id;  // "0-0-0"
  std::shared_ptr<device_service::LockedKeyboard> keyboard;
  // The keyboard interface's: rung when keys are queued, it wakes a held poll.
  std::shared_ptr<device_service::InputSignal> input;
};

// Never empty; shared, unchanged, by every connection.
using TypedKeyboards = std::vector<TypedKeyboard>;

}  // namespace typing
