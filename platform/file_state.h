// Which file a handle or a name refers to, and what tells that it was changed.
#pragma once

#include <cstdint>

namespace platform {

// Which file a handle or a name refers to, whatever it is called.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What tells that a file was changed: its identity, its length and its times, in the host's units.
struct FileState {
  FileIdentity identity;
  std::uint64_t length = 0;
  // The last write and the last status change (which the host may not have: 0), in the host's
  // whole units of time, and the part of a unit beyond them where the host gives it apart (Linux:
  // seconds and nanoseconds, whose product would overflow 64 bits after the year 2262).
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::int64_t modified_fraction = 0;
  std::int64_t changed_fraction = 0;
  bool operator==(const FileState&) const = default;
  // The same but for the status change, which a rename of the file makes too: what a write tells.
  bool SameData(const FileState& other) const {
    return identity == other.identity && length == other.length && modified == other.modified &&
           modified_fraction == other.modified_fraction;
  }
};

}  // namespace platform
