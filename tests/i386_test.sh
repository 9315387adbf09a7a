#!/bin/sh
# The program built for i386, as a 32-bit system runs it: checks that it is a 32-bit program, then
# converts a data file past 2 GiB and files dated 2040 with it (tests/past_32_bits_test.sh). Needs
# Debian's multilib compilers and the i386 libacl and libattr (g++-multilib libacl1-dev:i386
# libattr1-dev:i386), and setfacl (acl).
#
#   sh tests/i386_test.sh SOURCE_DIR BUILD_DIR
set -eu
source_dir=$1
build_dir=$2

PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig \
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
  -DBUILD_TESTING=OFF -DQUODCONV_WARNINGS_AS_ERRORS=ON
cmake --build "$build_dir" --target quodconv
program=$(cd "$build_dir" && pwd)/quodconv

fail() {
  echo "i386: $*"
  exit 1
}

# The fifth byte of an ELF file is its class: 01 for 32-bit.
[ "$(od -An -tx1 -j4 -N1 "$program" | tr -d ' ')" = 01 ] || fail "$program is not a 32-bit program"

sh "$source_dir/tests/past_32_bits_test.sh" "$program"
