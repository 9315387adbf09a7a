#include "platform/linux/keep_attributes.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/user_name.h"

namespace platform::linux_host {
namespace {

constexpr mode_t kPermissionBits = 07777;

constexpr int kKeptFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOW_FL;
// Those that decide how the data are stored, which take effect only on a file that is still empty.
constexpr int kFlagsForTheEmptyFile = FS_COMPR_FL | FS_NOCOW_FL;

std::unexpected<Failure> Fail(Step step, int error, std::string kept = {},
                              std::string runner = {}) {
  return std::unexpected(
      Failure{step, std::error_code(error, std::generic_category()), kept, runner});
}

// What a filesystem says of a notion it does not have. EPERM is among them: a filesystem that fixes
// every file's owner or mode itself refuses to change it.
bool NotSupported(int error) { return error == ENOTSUP || error == ENOSYS || error == EPERM; }

std::string GroupName(gid_t group) {
  std::array<char, 4096> buffer;
  struct group entry, *found = nullptr;
  if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.gr_name;
  }
  return std::to_string(group);
}

// Only the super-user may give a file away; its owner may give it a group that the owner is in. A
// filesystem may refuse even the super-user (NFS with root squashing, some FUSE filesystems): the
// failure then names whose the file is, and no one else who could give it.
StepResult<void> KeepOwnerAndGroup(int file, const struct stat& wanted) {
  struct stat status;
  if (::fstat(file, &status) != 0) return Fail(Step::kKeepOwner, errno);
  if (status.st_uid == wanted.st_uid && status.st_gid == wanted.st_gid) return {};
  if (::fchown(file, wanted.st_uid, wanted.st_gid) == 0) return {};
  const int error = errno;
  const Step step = status.st_uid != wanted.st_uid ? Step::kKeepOwner : Step::kKeepGroup;
  if (error != EPERM) return Fail(step, error);
  const uid_t user = ::geteuid();
  return Fail(step, error,
              step == Step::kKeepOwner ? UserName(wanted.st_uid) : GroupName(wanted.st_gid),
              user == 0 ? std::string() : UserName(user));
}

// Where the kernel keeps a file's access list beyond its permission bits.
constexpr char kAccessList[] = "system.posix_acl_access";

// Whether `file` has an access list beyond its permission bits (0 or 1), or the error number. Read
// from the attribute itself: for a file without one, libacl makes a list up from a stat of the
// file, which a 32-bit libacl cannot make of a file dated after 2038.
int HasAccessList(int file) {
  if (::fgetxattr(file, kAccessList, nullptr, 0) >= 0) return 1;
  // A filesystem without access lists has none beyond the bits.
  if (errno == ENODATA || NotSupported(errno)) return 0;
  return -errno;
}

// The permission bits, and the access list where the filesystem has them. False where they could
// not be read, and the copy that follows tells why; but a lack of memory is said as it is.
bool SamePermissions(int file, int model, const struct stat& wanted, int* error = nullptr) {
  struct stat mine;
  if (::fstat(file, &mine) != 0) return false;
  if ((mine.st_mode & kPermissionBits) != (wanted.st_mode & kPermissionBits)) return false;
  const int mine_has = HasAccessList(file);
  const int wanted_has = HasAccessList(model);
  if (mine_has < 0 || wanted_has < 0 || mine_has != wanted_has) return false;
  if (mine_has == 0) return true;  // the bits are all there is
  acl_t my_list = ::acl_get_fd(file);
  acl_t wanted_list = my_list != nullptr ? ::acl_get_fd(model) : nullptr;
  if ((my_list == nullptr || wanted_list == nullptr) && errno == ENOMEM && error != nullptr) {
    *error = ENOMEM;
  }
  const bool same =
      my_list != nullptr && wanted_list != nullptr && ::acl_cmp(my_list, wanted_list) == 0;
  if (my_list != nullptr) ::acl_free(my_list);
  if (wanted_list != nullptr) ::acl_free(wanted_list);
  return same;
}

// Gives `file` the access list of `model`, or none where `model` has none, so that a list that the
// new file took from the folder's default goes; a default list is a folder's alone, and is not
// copied to a file. 0, or the error number.
int CopyAccessList(int file, int model) {
  const int has = HasAccessList(model);
  if (has < 0) return -has;
  if (has == 0) {
    if (::fremovexattr(file, kAccessList) == 0 || errno == ENODATA || NotSupported(errno)) return 0;
    return errno;
  }
  acl_t list = ::acl_get_fd(model);
  if (list == nullptr) return errno;
  const int error = ::acl_set_fd(file, list) == 0 ? 0 : errno;
  ::acl_free(list);
  return error;
}

StepResult<void> KeepPermissions(int file, int model, const struct stat& wanted) {
  int unreadable = 0;
  if (SamePermissions(file, model, wanted, &unreadable)) return {};
  if (unreadable != 0) return Fail(Step::kKeepPermissions, unreadable);
  // The list, then the bits: the list holds no set-user-ID, set-group-ID or sticky bit, and the
  // mode set last agrees with the list's entries for the owner, the group (or mask) and others.
  int error = CopyAccessList(file, model);
  if (error == 0 && ::fchmod(file, wanted.st_mode & kPermissionBits) != 0) error = errno;
  if (error != 0) {
    if (NotSupported(error) && SamePermissions(file, model, wanted)) return {};
    return Fail(Step::kKeepPermissions, error);
  }
  // The system drops a set-ID bit silently where the user may not set it: a set-group-ID bit on a
  // file of a group the user is not in, say.
  struct stat set;
  if (::fstat(file, &set) != 0) return Fail(Step::kKeepPermissions, errno);
  const mode_t lost = wanted.st_mode & kPermissionBits & ~set.st_mode;
  if (lost & S_ISUID) return Fail(Step::kKeepSetUserId, EPERM, {}, UserName(::geteuid()));
  if (lost & S_ISGID) return Fail(Step::kKeepSetGroupId, EPERM, {}, UserName(::geteuid()));
  if (lost != 0) return Fail(Step::kKeepPermissions, EPERM);
  return {};
}

// What `read` gives for a buffer of the size it asks for when given none (an attribute, the list
// of names, the user's groups), asking again while it grows meanwhile, which `read` tells by
// failing with `grew`. 0, or the error number. Its memory comes from operator new, whose failure
// ends the run with its own line.
template <typename T, typename Read>
int ReadGrowing(std::vector<T>& items, Read read, int grew = ERANGE) {
  for (;;) {
    const auto size = read(nullptr, 0);
    if (size < 0) return errno;
    items.resize(static_cast<std::size_t>(size));
    const auto got = read(items.data(), items.size());
    if (got >= 0) {
      items.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != grew) return errno;
  }
}

// libattr's own choice of what to copy (attr_copy_check_permissions, after /etc/xattr.conf): what
// copying tools keep, access lists aside (they were kept with the permissions). Copied here rather
// than by attr_copy_fd, which goes on when an allocation of its own fails and then reports a
// reason that misleads.
StepResult<void> KeepExtendedAttributes(int file, int model) {
  std::vector<char> names;
  if (const int error = ReadGrowing(names, [model](char* list, std::size_t size) {
        return ::flistxattr(model, list, size);
      })) {
    // Where the filesystem has no attributes, the old file has none the new one lacks.
    if (NotSupported(error)) return {};
    return Fail(Step::kKeepAttributes, error);
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    if (::attr_copy_check_permissions(name, nullptr) == 0) continue;
    if (const int error = ReadGrowing(value, [model, name](char* bytes, std::size_t size) {
          return ::fgetxattr(model, name, bytes, size);
        })) {
      if (error == ENODATA) continue;  // removed meanwhile
      return Fail(Step::kKeepAttributes, error);
    }
    if (::fsetxattr(file, name, value.data(), value.size(), 0) != 0) {
      return Fail(Step::kKeepAttributes, errno);
    }
  }
  return {};
}

// The inode flags that a user may set and that say how the file is to be kept (chattr): no dump,
// no access times, synchronous updates, compression, no copy on write. `which` of them are given to
// `file`, exactly as `model` has them.
StepResult<void> KeepFlags(int file, int model, int which) {
  int wanted = 0;
  if (::ioctl(model, FS_IOC_GETFLAGS, &wanted) != 0) {
    // A filesystem without such flags: there are none to keep.
    if (errno == ENOTTY || NotSupported(errno) || errno == EINVAL) return {};
    return Fail(Step::kKeepFlags, errno);
  }
  wanted &= which;
  int mine = 0;
  if (::ioctl(file, FS_IOC_GETFLAGS, &mine) != 0) {
    if (wanted == 0) return {};
    return Fail(Step::kKeepFlags, errno);
  }
  if ((mine & which) == wanted) return {};
  int flags = (mine & ~which) | wanted;
  if (::ioctl(file, FS_IOC_SETFLAGS, &flags) != 0) return Fail(Step::kKeepFlags, errno);
  // A filesystem may ignore a flag it does not have.
  if (::ioctl(file, FS_IOC_GETFLAGS, &mine) != 0) return Fail(Step::kKeepFlags, errno);
  if ((mine & which) != wanted) return Fail(Step::kKeepFlags, EOPNOTSUPP);
  return {};
}

// However many groups the user is in: a directory service may give a user thousands.
bool InGroup(gid_t group) {
  if (group == ::getegid()) return true;
  std::vector<gid_t> groups;
  // EINVAL: more groups than a moment ago.
  const auto read = [](gid_t* list, std::size_t size) {
    return ::getgroups(static_cast<int>(size), list);
  };
  if (ReadGrowing(groups, read, EINVAL) != 0) return false;
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

StepResult<void> CheckKeepable(int model) {
  const uid_t user = ::geteuid();
  if (user == 0) return {};
  struct stat wanted;
  if (::fstat(model, &wanted) != 0) return Fail(Step::kKeepOwner, errno);
  if (wanted.st_uid != user) {
    return Fail(Step::kKeepOwner, EPERM, UserName(wanted.st_uid), UserName(user));
  }
  // A new file takes the folder's group where the folder is set-group-ID, the user's otherwise.
  gid_t new_group = ::getegid();
  struct stat folder;
  if (::stat(".", &folder) == 0 && (folder.st_mode & S_ISGID)) new_group = folder.st_gid;
  const bool member = InGroup(wanted.st_gid);
  if (wanted.st_gid != new_group && !member) {
    return Fail(Step::kKeepGroup, EPERM, GroupName(wanted.st_gid), UserName(user));
  }
  // The system drops the bit when anyone but a member of the file's group sets it.
  if ((wanted.st_mode & S_ISGID) && !member) {
    return Fail(Step::kKeepSetGroupId, EPERM, {}, UserName(user));
  }
  return {};
}

StepResult<void> KeepBeforeWriting(int file, int model) {
  // The owner and group first, so that a filesystem that refuses them is found before the copy.
  struct stat wanted;
  if (::fstat(model, &wanted) != 0) return Fail(Step::kKeepOwner, errno);
  if (auto kept = KeepOwnerAndGroup(file, wanted); !kept) return kept;
  return KeepFlags(file, model, kFlagsForTheEmptyFile);
}

StepResult<void> KeepAttributes(int file, int model) {
  struct stat wanted;
  if (::fstat(model, &wanted) != 0) return Fail(Step::kKeepOwner, errno);
  // The owner and group came first, in KeepBeforeWriting: their change may clear the set-user-ID
  // and set-group-ID bits that are set here.
  if (auto kept = KeepPermissions(file, model, wanted); !kept) {
    return kept;
  }
  if (auto kept = KeepExtendedAttributes(file, model); !kept) return kept;
  return KeepFlags(file, model, kKeptFlags);
}

}  // namespace platform::linux_host
