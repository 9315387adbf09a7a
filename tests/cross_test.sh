#!/bin/sh
# The Debian package for another processor, cross-built the Debian way (dpkg-buildpackage
# --host-arch ARCH -Pcross,nocheck) as an ordinary user in a copy of the sources: it must carry its
# architecture and pass lintian, and its program, run by qemu-user-static (i386's by this amd64
# machine itself), must convert a data file
# to the same bytes as this machine's program and pass the program tests (with the test libraries
# of the same cross build preloaded). For a 32-bit processor, it converts a file past 2 GiB and
# files dated 2040 too. Needs the target's build dependencies (apt-get build-dep --host-architecture
# ARCH -P cross,nocheck ./, crossbuild-essential-ARCH, libstdc++6:ARCH), qemu-user-static and lintian.
#
#   sh tests/cross_test.sh SOURCE_DIR BUILD_DIR WORK_DIR ARCH
# BUILD_DIR is this machine's build with the tests; WORK_DIR, a new folder, keeps the package.
set -eu
source_dir=$(cd "$1" && pwd) build_dir=$(cd "$2" && pwd) work=$3 arch=$4
user=nobody

fail() {
  echo "$arch: $*" >&2
  exit 1
}

case $(dpkg-architecture -a "$arch" -q DEB_HOST_ARCH_CPU 2> /dev/null) in
  i386) emulator= ;;
  arm64) emulator=qemu-aarch64-static ;;
  armhf | arm) emulator=qemu-arm-static ;;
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
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
  fail "the package says Architecture: $(dpkg-deb -f "$deb" Architecture)"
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
(cd "$work/here" && "$build_dir/quodconv" > /dev/null)
(cd "$work/there" && $command > /dev/null) || fail "the program's exit status is $?"
cmp "$work/here/quodrel.doc" "$work/there/quodrel.doc" ||
  fail "the program converts to other bytes than this machine's"
echo "$arch: converts 1000 records to the same bytes as $(dpkg --print-architecture)"

QUODCONV_COMMAND=$command QUODCONV_PRELOAD_DIR=$sources/obj-$gnu_type/tests \
  "$build_dir/tests/program_tests"

if [ "$bits" = 32 ]; then
  sh "$source_dir/tests/past_32_bits_test.sh" "$command"
fi
