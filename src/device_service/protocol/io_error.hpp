#pragma once

// The error that ends a connection: the connection service acts on its kind alone, and shows
// its diagnostic rendering in its "Handler ended with Err(...)" line.

#include <string>
#include <system_error>

namespace device_service {

enum class IoErrorKind {
  end_of_stream,  // the client closed the stream, between two requests or inside one
  other,          // a request the service refuses; the message says why
  os_error,       // the stream failed (reset, aborted, ...)
  timed_out,      // the service closed a connection that stayed idle too long
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;
  std::error_code code;  // the stream's own error; none for kind other

  [[nodiscard]] static IoError end_of_stream(std::error_code code);
  [[nodiscard]] static IoError other(std::string message);
  [[nodiscard]] static IoError from_os(std::error_code code);
  [[nodiscard]] static IoError timed_out(std::string message);

  friend bool operator==(const IoError&, const IoError&) = default;
};

// For instance `IoError { kind: other, message: "Unknown command: 0x03" }` or
// `IoError { kind: os error, code: 104, message: "Connection reset by peer" }`.
[[nodiscard]] std::string render(const IoError& error);

}  // namespace device_service
