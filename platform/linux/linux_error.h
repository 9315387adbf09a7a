// The host's errno, as the error value the rest of the program reports.
#pragma once

#include <cerrno>
#include <expected>
#include <system_error>

namespace platform::linux_host {

inline std::unexpected<std::error_code> Error(int number) {
  return std::unexpected(std::error_code(number, std::generic_category()));
}

inline std::unexpected<std::error_code> LastError() { return Error(errno); }

}  // namespace platform::linux_host
