#include "platform/posix/keep_attributes.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace platform::posix {
namespace {

constexpr mode_t kPermissionBits = 07777;

std::unexpected<Failure> Fail(Step step, int error, std::string kept = {},
                              std::string runner = {}) {
  return std::unexpected(
      Failure{step, std::error_code(error, std::generic_category()), kept, runner});
}

// What a filesystem says of a notion it does not have. EPERM is among them: a filesystem that fixes
// every file's owner or mode itself refuses to change it.
bool NotSupported(int error) { return error == ENOTSUP || error == ENOSYS || error == EPERM; }

std::string UserName(uid_t user) {
  std::array<char, 1024> buffer;
  struct passwd entry, *found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.pw_name;
  }
  return std::to_string(user);
}

std::string GroupName(gid_t group) {
  std::array<char, 4096> buffer;
  struct group entry, *found = nullptr;
  if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.gr_name;
  }
  return std::to_string(group);
}

// Only the super-user may give a file away; its owner may give it a group that the owner is in.
TempFile::Result<void> KeepOwnerAndGroup(int file, const struct stat& wanted) {
  struct stat status;
  if (::fstat(file, &status) != 0) return Fail(Step::kKeepOwner, errno);
  if (status.st_uid == wanted.st_uid && status.st_gid == wanted.st_gid) return {};
  if (::fchown(file, wanted.st_uid, wanted.st_gid) == 0) return {};
  const int error = errno;
  const Step step = status.st_uid != wanted.st_uid ? Step::kKeepOwner : Step::kKeepGroup;
  if (error != EPERM) return Fail(step, error);
  return Fail(step, error,
              step == Step::kKeepOwner ? UserName(wanted.st_uid) : GroupName(wanted.st_gid),
              UserName(::geteuid()));
}

// The permission bits, and the access list where the filesystem has them.
bool SamePermissions(int file, int model, const struct stat& wanted) {
  struct stat mine;
  if (::fstat(file, &mine) != 0) return false;
  if ((mine.st_mode & kPermissionBits) != (wanted.st_mode & kPermissionBits)) return false;
  acl_t my_list = ::acl_get_fd(file);
  acl_t wanted_list = ::acl_get_fd(model);
  bool same;
  if (my_list == nullptr || wanted_list == nullptr) {
    // Neither has a list when the filesystem has no such thing; then the bits are all there is.
    same = my_list == nullptr && wanted_list == nullptr && NotSupported(errno);
  } else {
    same = ::acl_cmp(my_list, wanted_list) == 0;
  }
  if (my_list != nullptr) ::acl_free(my_list);
  if (wanted_list != nullptr) ::acl_free(wanted_list);
  return same;
}

TempFile::Result<void> KeepPermissions(int file, const char* file_name, int model,
                                       const char* model_name, const struct stat& wanted) {
  if (SamePermissions(file, model, wanted)) return {};
  // The bits and the list together; a list the new file took from the folder's default goes. The
  // list holds no set-user-ID, set-group-ID or sticky bit: those follow by mode.
  if (::perm_copy_fd(model_name, model, file_name, file, nullptr) == 0 &&
      ::fchmod(file, wanted.st_mode & kPermissionBits) == 0) {
    return {};
  }
  const int error = errno;
  if (NotSupported(error) && SamePermissions(file, model, wanted)) return {};
  return Fail(Step::kKeepPermissions, error);
}

TempFile::Result<void> KeepExtendedAttributes(int file, const char* file_name, int model,
                                              const char* model_name) {
  // libattr's own choice of what to copy: what copying tools keep, access lists aside (they were
  // kept with the permissions).
  if (::attr_copy_fd(model_name, model, file_name, file, nullptr, nullptr) == 0) return {};
  const int error = errno;
  // Where the filesystem has no attributes, the old file has none the new one lacks.
  if (NotSupported(error) && ::flistxattr(model, nullptr, 0) <= 0) return {};
  return Fail(Step::kKeepAttributes, error);
}

}  // namespace

TempFile::Result<void> KeepAttributes(int file, const char* file_name, int model,
                                      const char* model_name) {
  struct stat wanted;
  if (::fstat(model, &wanted) != 0) return Fail(Step::kKeepOwner, errno);
  // First the owner and group, whose change may clear the set-user-ID and set-group-ID bits.
  if (auto kept = KeepOwnerAndGroup(file, wanted); !kept) return kept;
  if (auto kept = KeepPermissions(file, file_name, model, model_name, wanted); !kept) {
    return kept;
  }
  return KeepExtendedAttributes(file, file_name, model, model_name);
}

}  // namespace platform::posix
