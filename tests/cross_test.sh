#!/bin/sh
# The Debian package for another processor, cross-built the Debian way (dpkg-buildpackage
# --host-arch ARCH -Pcross,nocheck) as an ordinary user in a copy of the sources: it must carry its
# architecture, depend on that processor's libraries (tests/package_test.sh), have been compiled
# with the protections that debian/rules adds, and pass lintian; its program, run by
# qemu-user-static (i386's by this amd64 machine itself), must convert a data file to the same bytes
# as this machine's program and pass the program tests (with the test libraries of the same cross
# build preloaded). For a 32-bit processor, it converts a file past 2 GiB and files dated 2040 too.
# Given SYSTEM, a folder that holds an ARCH system of the same release (debootstrap --arch ARCH), the
# package must install there with dpkg, and its program convert a data file there as here; the
# package is purged again. Needs the target's build dependencies (apt-get build-dep
# --host-architecture ARCH -P cross,nocheck ./, crossbuild-essential-ARCH, libstdc++6:ARCH),
# qemu-user-static and lintian.
#
#   sh tests/cross_test.sh SOURCE_DIR BUILD_DIR WORK_DIR ARCH [SYSTEM]
# BUILD_DIR is this machine's build with the tests; WORK_DIR, a new folder, keeps the package.
set -eu
source_dir=$(cd "$1" && pwd) build_dir=$(cd "$2" && pwd) work=$3 arch=$4 system=${5:-}
user=nobody

fail() {
  echo "$arch: $*" >&2
  exit 1
}

case $(dpkg-architecture -a "$arch" -q DEB_HOST_ARCH_CPU 2> /dev/null) in
  i386) emulator= ;;
  arm64) emulator=qemu-aarch64-static ;;
  arm) emulator=qemu-arm-static ;;
  mips64el) emulator=qemu-mips64el-static ;;
  mipsel) emulator=qemu-mipsel-static ;;
  ppc64el) emulator=qemu-ppc64le-static ;;
  s390x) emulator=qemu-s390x-static ;;
  riscv64) emulator=qemu-riscv64-static ;;
  *) fail "no emulator known for $arch" ;;
esac
gnu_type=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2> /dev/null)
bits=$(dpkg-architecture -a "$arch" -q DEB_HOST_ARCH_BITS 2> /dev/null)
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
sources=$work/quodconv-$version

mkdir -p "$sources"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  xargs -0 cp --parents -t "$sources")
chown -R "$user" "$work"
(cd "$sources" && runuser -u "$user" -- env HOME="$work" \
  dpkg-buildpackage -us -uc -b --host-arch "$arch" -Pcross,nocheck) > "$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "dpkg-buildpackage failed"; }

deb=$work/quodconv_${version}_$arch.deb
sh "$source_dir/tests/package_test.sh" "$source_dir" "$deb" "$work/build.log" "$arch" "$sources"
status=0
report=$(cd "$work" && runuser -u "$user" -- lintian --pedantic --display-info \
  --display-experimental --fail-on error,warning "quodconv_${version}_$arch.changes" 2>&1) ||
  status=$?
printf '%s\n' "$report"
if [ $status -ne 0 ] || printf '%s\n' "$report" | grep -q '^[EW]: '; then
  fail "lintian rejects the package (status $status)"
fi

dpkg-deb -x "$deb" "$work/unpacked"
program=$work/unpacked/usr/bin/quodconv
command=${emulator:+$emulator }$program

# The same data file, converted here and there: the same bytes.
mkdir "$work/here" "$work/there"
"$build_dir/make_datafile" "$work/here/quodrel.doc" 1000
cp "$work/here/quodrel.doc" "$work/there/quodrel.doc"
cp "$work/here/quodrel.doc" "$work/input"
(cd "$work/here" && "$build_dir/quodconv" > /dev/null)
(cd "$work/there" && $command > /dev/null) || fail "the program's exit status is $?"
cmp "$work/here/quodrel.doc" "$work/there/quodrel.doc" ||
  fail "the program converts to other bytes than this machine's"
echo "$arch: converts 1000 records to the same bytes as $(dpkg --print-architecture)"

if [ -n "$system" ]; then
  # As a user of such a system installs it: dpkg refuses a package that depends on what the system
  # has not.
  place=$(mktemp -d "$system/tmp/quodconv-XXXXXX")
  inside=${place#"$system"}
  cp "$deb" "$place/"
  mkdir "$place/data"
  cp "$work/input" "$place/data/quodrel.doc"
  chroot "$system" dpkg -i "$inside/$(basename "$deb")" ||
    fail "the package does not install on an $arch system"
  status=0
  chroot "$system" sh -c "cd $inside/data && quodconv > /dev/null" || status=$?
  chroot "$system" dpkg --purge quodconv > /dev/null
  [ $status -eq 0 ] || fail "the installed program's exit status is $status"
  cmp "$work/here/quodrel.doc" "$place/data/quodrel.doc" ||
    fail "the installed program converts to other bytes than this machine's"
  rm -rf "$place"
  echo "$arch: installs on an $arch system, and its program converts there to the same bytes"
fi

QUODCONV_COMMAND=$command QUODCONV_PRELOAD_DIR=$sources/obj-$gnu_type/tests \
  "$build_dir/tests/program_tests"

if [ "$bits" = 32 ]; then
  sh "$source_dir/tests/past_32_bits_test.sh" "$command"
fi
