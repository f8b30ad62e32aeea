#include "device_service/protocol/io_error.hpp"

#include <fmt/core.h>

#include <string_view>
#include <utility>

namespace device_service {

IoError IoError::end_of_stream(std::error_code code) {
  return IoError{.kind = IoErrorKind::end_of_stream, .message = code.message(), .code = code};
}

IoError IoError::other(std::string message) {
  return IoError{.kind = IoErrorKind::other, .message = std::move(message), .code = {}};
}

IoError IoError::from_os(std::error_code code) {
  return IoError{.kind = IoErrorKind::os_error, .message = code.message(), .code = code};
}

IoError IoError::timed_out(std::string message) {
  return IoError{.kind = IoErrorKind::timed_out, .message = std::move(message), .code = {}};
}

namespace {

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::end_of_stream:
      return "end of stream";
    case IoErrorKind::other:
      return "other";
    case IoErrorKind::os_error:
      return "os error";
    case IoErrorKind::timed_out:
      return "timed out";
  }
  return "unknown";
}

}  // namespace

std::string render(const IoError& error) {
  if (error.kind == IoErrorKind::os_error) {
    return fmt::format("IoError {{ kind: {}, code: {}, message: \"{}\" }}", kind_name(error.kind),
                       error.code.value(), error.message);
  }
  return fmt::format("IoError {{ kind: {}, message: \"{}\" }}", kind_name(error.kind), error.message);
}

}  // namespace device_service
