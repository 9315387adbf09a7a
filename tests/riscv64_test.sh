#!/bin/sh
# riscv64, released with Debian 13: the Debian package built natively, the Debian way
# (dpkg-buildpackage -Pnocheck), in a Debian 13 riscv64 system that debootstrap makes in WORK_DIR
# (kept there for the next run) and that this machine runs through qemu-user-static and binfmt_misc.
# The package must be riscv64's, depend on that system's libraries and have been compiled with
# stack-clash protection (tests/package_test.sh), install there with dpkg, and its program convert
# a data file to the same bytes as this machine's program. Run as root.
#
#   sh tests/riscv64_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
# BUILD_DIR is this machine's build (its make_datafile and quodconv). QUODCONV_DEBIAN_MIRROR is the
# archive that debootstrap takes the system from.
set -eu
source_dir=$(cd "$1" && pwd) build_dir=$(cd "$2" && pwd) work=$3
mirror=${QUODCONV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
arch=riscv64 release=trixie

fail() {
  echo "riscv64: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "runs as root (it makes a system and installs packages there)"
[ "$(cat /proc/sys/fs/binfmt_misc/qemu-riscv64 2> /dev/null | head -n 1)" = enabled ] ||
  fail "binfmt_misc does not run riscv64 programs here (package qemu-user-static, and binfmt_misc mounted)"
mkdir -p "$work"
work=$(cd "$work" && pwd)
system=$work/$release-$arch
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)

started=$(date +%s)
if [ ! -x "$system/usr/bin/dpkg-buildpackage" ]; then
  rm -rf "$system"
  { debootstrap --foreign --variant=buildd --arch=$arch "$release" "$system" "$mirror" &&
    chroot "$system" /debootstrap/debootstrap --second-stage; } > "$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; fail "debootstrap of the $release $arch system failed"; }
  echo "riscv64: the $release system made in $(($(date +%s) - started)) s"
fi

# In a mount namespace of its own, whose /proc goes with it.
in_system() {
  unshare --mount --propagation private sh -euc '
    mount -t proc proc "$1/proc"
    system=$1
    shift
    exec chroot "$system" "$@"' sh "$system" "$@"
}

sources=/root/quodconv-$version
rm -rf "$system$sources" "$system/root/quodconv_"* "$system/root/data"
mkdir -p "$system$sources"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  xargs -0 cp --parents -t "$system$sources")
cp "$source_dir/tests/package_test.sh" "$system/root/"
started=$(date +%s)
in_system sh -euc "apt-get update -qq && cd $sources && apt-get build-dep -y -Pnocheck ./" \
  > "$work/build-dep.log" 2>&1 ||
  { tail -n 20 "$work/build-dep.log"; fail "the build dependencies do not install"; }
in_system sh -euc "cd $sources && dpkg-buildpackage -us -uc -b -Pnocheck" > "$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "dpkg-buildpackage failed"; }
echo "riscv64: built under qemu in $(($(date +%s) - started)) s"
deb=/root/quodconv_${version}_$arch.deb
cp "$work/build.log" "$system/root/build.log"
in_system sh /root/package_test.sh "$sources" "$deb" /root/build.log "$arch" "$sources"

# The same data file, converted here and by the installed program there: the same bytes.
mkdir -p "$work/here" "$system/root/data"
"$build_dir/make_datafile" "$work/here/quodrel.doc" 1000
cp "$work/here/quodrel.doc" "$system/root/data/quodrel.doc"
(cd "$work/here" && "$build_dir/quodconv" > /dev/null)
in_system dpkg -i "$deb" > /dev/null || fail "the package does not install on a $release $arch system"
status=0
in_system sh -c 'cd /root/data && quodconv > /dev/null' || status=$?
in_system dpkg --purge quodconv > /dev/null
[ $status -eq 0 ] || fail "the program's exit status is $status"
cmp "$work/here/quodrel.doc" "$system/root/data/quodrel.doc" ||
  fail "the program converts to other bytes than this machine's"
rm -rf "$work/here" "$system/root/data"
echo "riscv64: installs, and converts 1000 records to the same bytes as $(dpkg --print-architecture)"
echo "riscv64 test: 3 passed, 0 failed"
