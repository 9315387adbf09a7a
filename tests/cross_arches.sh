#!/bin/sh
# Cross-builds the Debian package for each ARCH and tests it (tests/cross_test.sh), as root. The
# cross compilers and ARCH's libraries are installed beside this machine's own (multiarch), the way
# the README tells. Where apt cannot install them here without removing anything (an ARCH whose C
# library in the release's main suite is older than the one this machine took from its security
# suite: every architecture's must be the same version), the build and its test run in an amd64
# system of the main suite alone, where all architectures' libraries agree: made with debootstrap in
# WORK_DIR the first time one is needed, and kept there for the other architectures. i386's package
# is installed in an i386 system too (made the same way), where it must install and convert.
#
#   sh tests/cross_arches.sh SOURCE_DIR BUILD_DIR WORK_DIR ARCH...
# BUILD_DIR is this machine's build with the tests; WORK_DIR keeps the packages and the systems.
# QUODCONV_DEBIAN_MIRROR is the archive that debootstrap takes the systems from.
set -eu
source_dir=$(cd "$1" && pwd) build_dir=$(cd "$2" && pwd) work=$3
shift 3
mirror=${QUODCONV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
release=bookworm

say() { echo "cross: $*"; }
fail() {
  echo "cross: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "runs as root (it installs packages and makes systems)"
mkdir -p "$work"
chmod 755 "$work"
work=$(cd "$work" && pwd)

# The packages that building for $1 needs beside this machine's, and the emulator that runs its
# programs (none for i386, which this machine runs itself).
cross_packages() { echo "crossbuild-essential-$1 libstdc++6:$1"; }
emulator_of() {
  case $(dpkg-architecture -a "$1" -q DEB_HOST_ARCH_CPU 2> /dev/null) in
    i386) ;;
    arm64) echo qemu-aarch64-static ;;
    arm) echo qemu-arm-static ;;
    ppc64el) echo qemu-ppc64le-static ;;
    *) echo "qemu-$(dpkg-architecture -a "$1" -q DEB_HOST_ARCH_CPU)-static" ;;
  esac
}

# Whether apt would install $@ here, removing nothing.
installs_here() {
  plan=$(apt-get -s install --no-install-recommends "$@" 2>&1) || return 1
  ! printf '%s\n' "$plan" | grep -q '^Remv '
}

added=false
for arch; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    added=true
  fi
done
[ "$added" = false ] || apt-get update

# Each architecture in turn joins those built here while all of theirs still install together.
here='' here_packages='' elsewhere=''
for arch; do
  # shellcheck disable=SC2086  # lists of package names
  if installs_here $here_packages $(cross_packages "$arch"); then
    here="$here $arch"
    here_packages="$here_packages $(cross_packages "$arch")"
  else
    elsewhere="$elsewhere $arch"
  fi
done
say "built on this machine:${here:- none}; in a $release system of the main suite:${elsewhere:- none}"

# An i386 system for i386's package, made once.
i386_system=$work/$release-i386
make_i386_system() {
  [ -x "$i386_system/usr/bin/dpkg" ] && return 0
  started=$(date +%s)
  debootstrap --variant=minbase --arch=i386 "$release" "$i386_system" "$mirror" > "$work/debootstrap-i386.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap-i386.log"; fail "debootstrap of the i386 system failed"; }
  say "the i386 system made in $(($(date +%s) - started)) s"
}

if [ -n "$here" ]; then
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends qemu-user-static $here_packages
fi
for arch in $here; do
  started=$(date +%s)
  apt-get build-dep -y --host-architecture "$arch" -P cross,nocheck "$source_dir" > /dev/null
  system=
  if [ "$arch" = i386 ]; then
    make_i386_system
    system=$i386_system
  fi
  sh "$source_dir/tests/cross_test.sh" "$source_dir" "$build_dir" "$work/$arch" "$arch" ${system:+"$system"}
  say "$arch: built, checked and tested in $(($(date +%s) - started)) s"
done

[ -n "$elsewhere" ] || exit 0

# The amd64 system of the main suite, made once, with what the builds and the tests need: the cross
# packages and the build dependencies of each architecture, lintian, and the tools the tests use.
system=$work/$release-amd64
started=$(date +%s)
if [ ! -x "$system/usr/bin/dpkg-buildpackage" ]; then
  debootstrap --variant=buildd "$release" "$system" "$mirror" > "$work/debootstrap-amd64.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap-amd64.log"; fail "debootstrap of the amd64 system failed"; }
fi
elsewhere_packages="lintian git acl attr libcap2-bin e2fsprogs xfsprogs btrfs-progs dosfstools fusefat fuse3"
for arch in $elsewhere; do
  chroot "$system" dpkg --add-architecture "$arch"
  elsewhere_packages="$elsewhere_packages $(cross_packages "$arch")"
  # The emulators are static programs: this machine's serve there too.
  emulator=$(emulator_of "$arch")
  [ -z "$emulator" ] || cp "$(command -v "$emulator")" "$system/usr/bin/"
done
# Inside a mount namespace of its own, so that nothing mounted there outlives the run, or shows on
# this machine: /proc, /sys and /dev for the tests, and the sources and the build at their paths.
in_system() {
  unshare --mount --propagation private sh -euc '
    system=$1 source_dir=$2 build_dir=$3
    shift 3
    mount -t proc proc "$system/proc"
    mount --rbind /sys "$system/sys"
    mount --rbind /dev "$system/dev"
    for folder in "$source_dir" "$build_dir"; do
      mkdir -p "$system$folder"
      mount --bind "$folder" "$system$folder"
    done
    exec chroot "$system" "$@"' sh "$system" "$source_dir" "$build_dir" "$@"
}
# shellcheck disable=SC2086
in_system sh -euc 'apt-get update -qq && apt-get install -y --no-install-recommends "$@"' sh \
  $elsewhere_packages > "$work/system-packages.log" 2>&1 ||
  { tail -n 30 "$work/system-packages.log"; fail "the $release system cannot take the packages"; }
say "the $release amd64 system made and given its packages in $(($(date +%s) - started)) s"
for arch in $elsewhere; do
  started=$(date +%s)
  in_system apt-get build-dep -y --host-architecture "$arch" -P cross,nocheck "$source_dir" > /dev/null
  rm -rf "$system/tmp/cross-$arch"
  in_system sh "$source_dir/tests/cross_test.sh" "$source_dir" "$build_dir" "/tmp/cross-$arch" "$arch"
  say "$arch: built, checked and tested in $(($(date +%s) - started)) s, in the $release system"
done
