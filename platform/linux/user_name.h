// A user, a group and a mode as the messages show them.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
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

// The group's name, or the number where the group has none.
inline std::string GroupName(gid_t group) {
  std::array<char, 4096> buffer;
  struct group entry, *found = nullptr;
  if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.gr_name;
  }
  return std::to_string(group);
}

// The permission bits of `mode` in octal, as chmod takes them: "444", "4555".
inline std::string ModeText(mode_t mode) {
  std::string text;
  for (unsigned bits = mode & 07777; bits != 0 || text.size() < 3; bits >>= 3) {
    text.insert(text.begin(), static_cast<char>('0' + (bits & 7)));
  }
  return text;
}

}  // namespace platform::linux_host
