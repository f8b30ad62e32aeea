#include "device_service/service/accept_errors.hpp"

#include <asio/error.hpp>
#include <cerrno>

namespace device_service {

bool is_resource_exhaustion(const std::error_code& error) {
  if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
      error == asio::error::no_memory) {
    return true;
  }
#ifdef _WIN32
  return false;
#else
  // The system's file table is full: Asio has no name for it.
  return error == std::error_code(ENFILE, asio::error::get_system_category());
#endif
}

}  // namespace device_service
