#pragma once

#include <string_view>

namespace device_service {

// The service's log targets: the component targets begin with the base target, so a filter
// directive naming the base covers them all.
// The program's own target, for its key loop and its control socket.
inline constexpr std::string_view program_log_target = "tapwick";
inline constexpr std::string_view service_log_target = "device_service";
inline constexpr std::string_view messages_log_target = "device_service::messages";
inline constexpr std::string_view device_model_log_target = "device_service::device_model";
inline constexpr std::string_view hid_keyboard_log_target = "device_service::hid_keyboard";

}  // namespace device_service
