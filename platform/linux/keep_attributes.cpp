#include "platform/linux/keep_attributes.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/linux_error.h"
#include "platform/linux/user_name.h"

namespace platform::linux_host {
namespace {

constexpr mode_t kPermissionBits = 07777;

// The inode flags that a file's owner may set (chattr) and that say how the file is kept: secure
// deletion, undeletion, compression, synchronous updates, no dump, no access times, no tail
// merging, no compression, no copy on write, direct access. Not append-only or immutable (a data
// file with either is refused at its open), nor data journalling, which needs a capability.
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_DAX_FL;
// All but synchronous updates, which would slow the copy, go on the empty file: those that decide
// how the data are stored (compression, no compression, no copy on write) take effect only there,
// and a refusal of the others is better had before the copy too.
constexpr int kFlagsForTheEmptyFile = kKeptFlags & ~FS_SYNC_FL;

// The extended flags (FSGETXATTR) that the owner may set on a file and that the inode flags above
// do not already carry: how its extents are laid out (real-time device, extent-size and
// copy-on-write extent-size hints, file streams) and whether a defragmenter may move them. All of
// them take effect only on a file that is still empty.
constexpr unsigned kKeptExtendedFlags = FS_XFLAG_REALTIME | FS_XFLAG_EXTSIZE | FS_XFLAG_NODEFRAG |
                                        FS_XFLAG_FILESTREAM | FS_XFLAG_COWEXTSIZE;

// Whether the process's effective set holds `capability`: what the kernel asks of it, whoever it
// runs as (root in a container may lack some; another user may be given some).
bool HasCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  // Fails only on a kernel without capabilities, where the super-user has them all.
  if (::syscall(SYS_capget, &header, sets.data()) != 0) return ::geteuid() == 0;
  return (sets[static_cast<std::size_t>(capability) / 32].effective &
          (1u << (static_cast<unsigned>(capability) % 32))) != 0;
}

// A step refused because the process lacks `capability`: who the process runs as, and what it
// would have given (`kept`: an owner or a group, or nothing).
std::unexpected<Failure> Lacking(Step step, const char* capability, std::string kept = {}) {
  return Fail(step, Reason(EPERM),
              facts::LacksCapability{capability, UserName(::geteuid()), std::move(kept)});
}

// The data file's own status, which the new file is to have: its failure is a read of the data
// file, whatever it was read for.
StepResult<struct stat> StatusOfModel(int model) {
  struct stat status;
  if (::fstat(model, &status) != 0) return Fail(Step::kRead, LastReason());
  return status;
}

// What `read` gives for a buffer of the size it asks for when given none (an attribute, the list
// of names, the user's groups), asking again while it grows meanwhile, which `read` tells by
// failing with `grew`. Its memory comes from operator new, whose failure ends the run with its own
// line.
template <typename T, typename Read>
Status ReadGrowing(std::vector<T>& items, Read read, int grew = ERANGE) {
  for (;;) {
    const auto size = read(nullptr, 0);
    if (size < 0) return std::unexpected(LastReason());
    items.resize(static_cast<std::size_t>(size));
    const auto got = read(items.data(), items.size());
    if (got >= 0) {
      items.resize(static_cast<std::size_t>(got));
      return {};
    }
    if (errno != grew) return std::unexpected(LastReason());
  }
}

// However many groups the user is in: a directory service may give a user thousands.
Result<bool> InGroup(gid_t group) {
  if (group == ::getegid()) return true;
  std::vector<gid_t> groups;
  // EINVAL: more groups than a moment ago.
  const auto read = [](gid_t* list, std::size_t size) {
    return ::getgroups(static_cast<int>(size), list);
  };
  if (auto got = ReadGrowing(groups, read, EINVAL); !got) return std::unexpected(got.error());
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// A filesystem may answer a change of owner or group with success and not make it (bindfs
// --chown-ignore, smbnetfs, CIFS without unix extensions): `file` is read back.
StepResult<void> CheckOwnerKept(int file, const struct stat& wanted) {
  struct stat now;
  if (::fstat(file, &now) != 0) return Fail(Step::kKeepOwner, LastReason());
  if (now.st_uid != wanted.st_uid) {
    return Fail(Step::kKeepOwner, MakeError(Condition::kIgnoredByFilesystem),
                facts::Ignored{UserName(wanted.st_uid), UserName(now.st_uid)});
  }
  if (now.st_gid != wanted.st_gid) {
    return Fail(Step::kKeepGroup, MakeError(Condition::kIgnoredByFilesystem),
                facts::Ignored{GroupName(wanted.st_gid), GroupName(now.st_gid)});
  }
  return {};
}

// Only a process with CAP_CHOWN may give a file away; the file's owner may give it a group that
// the owner is in. A filesystem may refuse even a process with the capability (NFS with root
// squashing, some FUSE filesystems): the failure then names whose the file is, and no one else
// who could give it.
StepResult<void> KeepOwnerAndGroup(int file, const struct stat& wanted) {
  struct stat status;
  if (::fstat(file, &status) != 0) return Fail(Step::kKeepOwner, LastReason());
  if (status.st_uid == wanted.st_uid && status.st_gid == wanted.st_gid) return {};
  if (::fchown(file, wanted.st_uid, wanted.st_gid) == 0) return CheckOwnerKept(file, wanted);
  const int error = errno;
  const bool owner = status.st_uid != wanted.st_uid;
  const Step step = owner ? Step::kKeepOwner : Step::kKeepGroup;
  if (error != EPERM) return Fail(step, Reason(error));
  std::string kept = owner ? UserName(wanted.st_uid) : GroupName(wanted.st_gid);
  const bool capable = HasCapability(CAP_CHOWN);
  bool member = false;
  if (!owner && !capable) {
    auto in_group = InGroup(wanted.st_gid);
    if (!in_group) return Fail(step, in_group.error());
    member = *in_group;
  }
  if (!capable && !member) return Lacking(step, "CAP_CHOWN", std::move(kept));
  return Fail(step, Reason(error), facts::FilesystemRefused{std::move(kept), !capable});
}

// Where the kernel keeps a file's access list beyond its permission bits.
constexpr char kAccessList[] = "system.posix_acl_access";

// Whether `file` has an access list beyond its permission bits. Read from the attribute itself:
// for a file without one, libacl makes a list up from a stat of the file, which a 32-bit libacl
// cannot make of a file dated after 2038.
Result<bool> HasAccessList(int file) {
  if (::fgetxattr(file, kAccessList, nullptr, 0) >= 0) return true;
  // A filesystem without access lists has none beyond the bits.
  if (errno == ENODATA || IsUnsupported(errno)) return false;
  return std::unexpected(LastReason());
}

// The access lists of `file` and `model`, which both have one, compare equal.
Result<bool> SameAccessLists(int file, int model) {
  acl_t mine = ::acl_get_fd(file);
  if (mine == nullptr) return std::unexpected(LastReason());
  acl_t wanted = ::acl_get_fd(model);
  if (wanted == nullptr) {
    const std::error_code error = LastReason();
    ::acl_free(mine);
    return std::unexpected(error);
  }
  const bool same = ::acl_cmp(mine, wanted) == 0;
  ::acl_free(mine);
  ::acl_free(wanted);
  return same;
}

// The permission bits, and the access list where the filesystem has them.
Result<bool> SamePermissions(int file, int model, const struct stat& wanted) {
  struct stat mine;
  if (::fstat(file, &mine) != 0) return std::unexpected(LastReason());
  if ((mine.st_mode & kPermissionBits) != (wanted.st_mode & kPermissionBits)) return false;
  auto mine_has = HasAccessList(file);
  if (!mine_has) return mine_has;
  auto wanted_has = HasAccessList(model);
  if (!wanted_has) return wanted_has;
  if (*mine_has != *wanted_has) return false;
  if (!*mine_has) return true;  // the bits are all there is
  return SameAccessLists(file, model);
}

// Gives `file` the access list of `model`, or none where `model` has none, so that a list that the
// new file took from the directory's default goes; a default list is a directory's alone, and is
// not copied to a file.
Status CopyAccessList(int file, int model) {
  auto has = HasAccessList(model);
  if (!has) return std::unexpected(has.error());
  if (!*has) {
    auto mine = HasAccessList(file);
    if (!mine) return std::unexpected(mine.error());
    if (!*mine || ::fremovexattr(file, kAccessList) == 0 || errno == ENODATA) return {};
    return std::unexpected(LastReason());
  }
  acl_t list = ::acl_get_fd(model);
  if (list == nullptr) return std::unexpected(LastReason());
  const int error = ::acl_set_fd(file, list) == 0 ? 0 : errno;
  ::acl_free(list);
  if (error != 0) return std::unexpected(Reason(error));
  return {};
}

// Why a change of `file`'s mode or access list failed with `error`: only the file's owner, or a
// process with CAP_FOWNER, may make it, and the new file has the old one's owner by now.
std::unexpected<Failure> RefusedPermissions(int file, std::error_code error) {
  struct stat mine;
  if (error.value() == EPERM && ::fstat(file, &mine) == 0 && mine.st_uid != ::geteuid() &&
      !HasCapability(CAP_FOWNER)) {
    return Lacking(Step::kKeepPermissions, "CAP_FOWNER");
  }
  return Fail(Step::kKeepPermissions, error);
}

// The kernel drops a set-group-ID bit silently where the process may not set it (on a file of a
// group that it is not in, without CAP_FSETID), a filesystem may drop either bit, or ignore the
// change altogether.
StepResult<void> CheckModeKept(int file, mode_t wanted) {
  struct stat kept;
  if (::fstat(file, &kept) != 0) return Fail(Step::kKeepPermissions, LastReason());
  const mode_t lost = wanted & ~kept.st_mode;
  if (lost & S_ISGID) {
    auto member = InGroup(kept.st_gid);
    if (!member) return Fail(Step::kKeepSetGroupId, member.error());
    if (!*member && !HasCapability(CAP_FSETID)) {
      return Lacking(Step::kKeepSetGroupId, "CAP_FSETID");
    }
    return Fail(Step::kKeepSetGroupId, Reason(EPERM));
  }
  if (lost & S_ISUID) return Fail(Step::kKeepSetUserId, Reason(EPERM));
  if (lost != 0) {
    return Fail(Step::kKeepPermissions, MakeError(Condition::kIgnoredByFilesystem),
                facts::Ignored{ModeText(wanted), ModeText(kept.st_mode)});
  }
  return {};
}

// A mode asked for that the filesystem took and did not make, or made otherwise: the new file
// would not have `kept`, the old file's.
StepResult<void> CheckModeTaken(int file, mode_t asked, mode_t kept) {
  struct stat now;
  if (::fstat(file, &now) != 0) return Fail(Step::kKeepPermissions, LastReason());
  if ((now.st_mode & kPermissionBits) == asked) return {};
  return Fail(Step::kKeepPermissions, MakeError(Condition::kIgnoredByFilesystem),
              facts::Ignored{ModeText(kept), ModeText(now.st_mode)});
}

// Whether the filesystem lets this process give the empty new file the old one's mode, and keeps
// it, found before the copy: whether it refuses a change of mode, ignores one, or drops a set-ID
// bit. Tried not with the old file's mode itself, which may let others open the file, and keep
// what they opened once it is written, but with one that lets no one else in: the set-ID bits
// alone, then kPrivateMode, which the file keeps while it is written; each read back. Where the new
// file has the old one's mode already (as where a filesystem gives every file the same one),
// nothing is to be changed.
StepResult<void> TryMode(int file, const struct stat& wanted) {
  const mode_t kept = wanted.st_mode & kPermissionBits;
  const mode_t set_id = wanted.st_mode & (S_ISUID | S_ISGID);
  struct stat mine;
  if (::fstat(file, &mine) != 0) return Fail(Step::kKeepPermissions, LastReason());
  const mode_t made = mine.st_mode & kPermissionBits;
  if (made == kept) return {};
  const mode_t closed = set_id != made ? set_id : set_id | S_IRUSR;
  if (::fchmod(file, closed) != 0) {
    const std::error_code error = LastReason();
    auto refused = RefusedPermissions(file, error);
    // A filesystem that gives every file the same mode would give the new file this one.
    if (!std::holds_alternative<facts::LacksCapability>(refused.error().facts) &&
        IsFixedByFilesystem(error.value())) {
      return Fail(Step::kKeepPermissions, error);
    }
    return refused;
  }
  if (auto taken = CheckModeKept(file, closed); !taken) return taken;
  if (auto taken = CheckModeTaken(file, closed, kept); !taken) return taken;
  if (::fchmod(file, kPrivateMode) != 0) return Fail(Step::kKeepPermissions, LastReason());
  return CheckModeTaken(file, kPrivateMode, kept);
}

// The list, then the bits: the list holds no set-user-ID, set-group-ID or sticky bit, and the mode
// set last agrees with the list's entries for the owner, the group (or mask) and others.
StepResult<void> KeepPermissions(int file, int model, const struct stat& wanted) {
  auto same = SamePermissions(file, model, wanted);
  if (!same) return Fail(Step::kKeepPermissions, same.error());
  if (*same) return {};
  Status set = CopyAccessList(file, model);
  if (set && ::fchmod(file, wanted.st_mode & kPermissionBits) != 0) {
    set = std::unexpected(LastReason());
  }
  if (!set) {
    if (IsFixedByFilesystem(set.error().value())) {
      // A filesystem that gives every file the same mode may give this one the old file's too.
      auto same_anyway = SamePermissions(file, model, wanted);
      if (same_anyway && *same_anyway) return {};
    }
    return RefusedPermissions(file, set.error());
  }
  if (auto kept = CheckModeKept(file, wanted.st_mode & kPermissionBits); !kept) return kept;
  // Taken and not made, read back: the bits, then the list.
  if (auto taken =
          CheckModeTaken(file, wanted.st_mode & kPermissionBits, wanted.st_mode & kPermissionBits);
      !taken) {
    return taken;
  }
  auto now = SamePermissions(file, model, wanted);
  if (!now) return Fail(Step::kKeepPermissions, now.error());
  if (!*now) {
    return Fail(Step::kKeepPermissions, MakeError(Condition::kIgnoredByFilesystem),
                facts::Ignored{});
  }
  return {};
}

// libattr's own choice of what to copy (attr_copy_check_permissions, after /etc/xattr.conf): what
// copying tools keep, access lists aside (they were kept with the permissions). Copied here rather
// than by attr_copy_fd, which goes on when an allocation of its own fails and then reports a
// reason that misleads. Done on the empty new file, so that a list too long to read, or a value
// that cannot be set, is found before the copy, and the attributes that decide how data are
// stored (btrfs.compression) hold for the first record; and again once it is written, since a
// write removes a file's capabilities (security.capability).
StepResult<void> KeepExtendedAttributes(int file, int model) {
  std::vector<char> names;
  if (auto listed = ReadGrowing(
          names, [model](char* list, std::size_t size) { return ::flistxattr(model, list, size); });
      !listed) {
    // Where the filesystem has no attributes, the old file has none the new one lacks.
    if (IsUnsupported(listed.error().value())) return {};
    return Fail(Step::kKeepExtendedAttributes, listed.error());
  }
  std::vector<char> value, mine;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    if (::attr_copy_check_permissions(name, nullptr) == 0) continue;
    if (auto read = ReadGrowing(value,
                                [model, name](char* bytes, std::size_t size) {
                                  return ::fgetxattr(model, name, bytes, size);
                                });
        !read) {
      if (read.error().value() == ENODATA) continue;  // removed meanwhile
      return Fail(Step::kKeepExtendedAttributes, read.error());
    }
    // Only what differs is set: on the second pass, that is what the writes cleared.
    auto held = ReadGrowing(mine, [file, name](char* bytes, std::size_t size) {
      return ::fgetxattr(file, name, bytes, size);
    });
    if (held && mine == value) continue;
    if (::fsetxattr(file, name, value.data(), value.size(), 0) != 0) {
      return Fail(Step::kKeepExtendedAttributes, LastReason());
    }
    // Taken and not made, read back.
    held = ReadGrowing(mine, [file, name](char* bytes, std::size_t size) {
      return ::fgetxattr(file, name, bytes, size);
    });
    if (!held && held.error().value() != ENODATA) {
      return Fail(Step::kKeepExtendedAttributes, held.error());
    }
    if (!held || mine != value) {
      return Fail(Step::kKeepExtendedAttributes, MakeError(Condition::kIgnoredByFilesystem),
                  facts::Ignored{name});
    }
  }
  return {};
}

// `which` of the inode flags of kKeptFlags are given to `file`, exactly as `model` has them.
StepResult<void> KeepFlags(int file, int model, int which) {
  int wanted = 0;
  if (::ioctl(model, FS_IOC_GETFLAGS, &wanted) != 0) {
    // A filesystem without such flags: there are none to keep.
    if (IsWithoutInodeFlags(errno)) return {};
    return Fail(Step::kKeepFlags, LastReason());
  }
  wanted &= which;
  int mine = 0;
  if (::ioctl(file, FS_IOC_GETFLAGS, &mine) != 0) {
    if (wanted == 0) return {};
    return Fail(Step::kKeepFlags, LastReason());
  }
  if ((mine & which) == wanted) return {};
  int flags = (mine & ~which) | wanted;
  if (::ioctl(file, FS_IOC_SETFLAGS, &flags) != 0) return Fail(Step::kKeepFlags, LastReason());
  // A filesystem may ignore a flag it does not have.
  if (::ioctl(file, FS_IOC_GETFLAGS, &mine) != 0) return Fail(Step::kKeepFlags, LastReason());
  if ((mine & which) != wanted) return Fail(Step::kKeepFlags, Reason(EOPNOTSUPP));
  return {};
}

// What FSGETXATTR says of `file`: nothing on a filesystem without it. An emulator that does not
// pass this request on answers ENOSYS (qemu-user does, and passes on the inode flags' own request,
// which the filesystem then answers, and which a filter that refuses ioctl refuses too): there the
// project ID and the extent hints cannot be seen at all, and the new file has the directory's, as
// a copy by any other tool has.
Result<std::optional<struct fsxattr>> ExtendedFlagsOf(int file) {
  struct fsxattr attributes {};
  if (::ioctl(file, FS_IOC_FSGETXATTR, &attributes) == 0) return attributes;
  const int error = errno;
  if (IsWithoutInodeFlags(error)) return std::nullopt;
  int flags = 0;
  if (error == ENOSYS &&
      (::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0 || IsWithoutInodeFlags(errno))) {
    return std::nullopt;
  }
  return std::unexpected(Reason(error));
}

// The project ID (whose quota the file's blocks count against), the extended flags of
// kKeptExtendedFlags and the two extent-size hints, given to the empty new file.
StepResult<void> KeepProjectAndLayout(int file, int model) {
  auto wanted = ExtendedFlagsOf(model);
  if (!wanted) return Fail(Step::kKeepProject, wanted.error());
  if (!*wanted) return {};
  auto mine = ExtendedFlagsOf(file);
  if (!mine) return Fail(Step::kKeepProject, mine.error());
  if (!*mine) return Fail(Step::kKeepProject, Reason(EOPNOTSUPP));
  struct fsxattr set = **mine;
  set.fsx_projid = (*wanted)->fsx_projid;
  set.fsx_xflags =
      (set.fsx_xflags & ~kKeptExtendedFlags) | ((*wanted)->fsx_xflags & kKeptExtendedFlags);
  set.fsx_extsize = (*wanted)->fsx_extsize;
  set.fsx_cowextsize = (*wanted)->fsx_cowextsize;
  const auto same = [](const struct fsxattr& a, const struct fsxattr& b) {
    return a.fsx_projid == b.fsx_projid &&
           (a.fsx_xflags & kKeptExtendedFlags) == (b.fsx_xflags & kKeptExtendedFlags) &&
           a.fsx_extsize == b.fsx_extsize && a.fsx_cowextsize == b.fsx_cowextsize;
  };
  if (same(set, **mine)) return {};
  if (::ioctl(file, FS_IOC_FSSETXATTR, &set) != 0) return Fail(Step::kKeepProject, LastReason());
  auto now = ExtendedFlagsOf(file);
  if (!now) return Fail(Step::kKeepProject, now.error());
  if (!*now || !same(**now, set)) return Fail(Step::kKeepProject, Reason(EOPNOTSUPP));
  return {};
}

}  // namespace

StepResult<void> CheckKeepable(int model, int directory) {
  auto kept = ExtendedFlagsOf(model);
  if (!kept) return Fail(Step::kKeepProject, kept.error());
  if (!*kept) return {};
  auto given = ExtendedFlagsOf(directory);
  if (!given) return Fail(Step::kKeepProject, given.error());
  // A directory that gives its files its project lets no file of another project be renamed into
  // it (EXDEV), not even within it.
  if (*given && ((*given)->fsx_xflags & FS_XFLAG_PROJINHERIT) &&
      (*given)->fsx_projid != (*kept)->fsx_projid) {
    return Fail(Step::kKeepProject, Reason(EXDEV),
                facts::ProjectRefused{(*kept)->fsx_projid, (*given)->fsx_projid});
  }
  return {};
}

StepResult<void> KeepBeforeWriting(int file, int model) {
  auto wanted = StatusOfModel(model);
  if (!wanted) return std::unexpected(wanted.error());
  // 1. The owner and group, then the mode with its set-ID bits, tried here and read back, so that
  //    whatever the kernel refuses this process is found before the copy.
  if (auto kept = KeepOwnerAndGroup(file, *wanted); !kept) return kept;
  if (auto tried = TryMode(file, *wanted); !tried) return tried;
  // The access list is given once the file is written; one that cannot even be read is found now.
  if (auto has = HasAccessList(model); !has) return Fail(Step::kKeepPermissions, has.error());
  // 2. How the data are to be stored, which holds only for data written after it is set: the
  //    inode flags first (kFlagsForTheEmptyFile), since setting compression through them also sets
  //    the compression property, which the old file's own value then replaces.
  if (auto kept = KeepFlags(file, model, kFlagsForTheEmptyFile); !kept) return kept;
  if (auto kept = KeepProjectAndLayout(file, model); !kept) return kept;
  // 3. Every extended attribute, read in full before the first record.
  return KeepExtendedAttributes(file, model);
}

StepResult<void> KeepAfterWriting(int file, int model) {
  auto wanted = StatusOfModel(model);
  if (!wanted) return std::unexpected(wanted.error());
  // The permissions, which the file was kept from until now, and what the writes may have cleared
  // (the file's capabilities) given again; the flags before the attributes, for the compression
  // property's sake (as in KeepBeforeWriting).
  if (auto kept = KeepPermissions(file, model, *wanted); !kept) return kept;
  if (auto kept = KeepFlags(file, model, kKeptFlags); !kept) return kept;
  if (auto kept = KeepExtendedAttributes(file, model); !kept) return kept;
  // The owner and the group, given before the copy, are still the old file's: the last look before
  // the rename.
  return CheckOwnerKept(file, *wanted);
}

}  // namespace platform::linux_host
