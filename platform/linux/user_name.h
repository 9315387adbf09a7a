// A user as the messages name one.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <array>
#include <string>

namespace platform::linux_host {

// The user's name, or the number where the user has none.
inline std::string UserName(uid_t user) {
  std::array<char, 1024> buffer;
  struct passwd entry, *found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.pw_name;
  }
  return std::to_string(user);
}

}  // namespace platform::linux_host
