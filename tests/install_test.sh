#!/bin/sh
# Installs the program to a scratch prefix and builds its Debian package, then converts a sample
# with each installed copy, as a user would: install_test.sh BUILD_DIR MAKE_DATAFILE
set -eu
build=$1 make_datafile=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "install test: $*" >&2; exit 1; }

# Converts a 3-record sample with the program $1 and checks the console and every byte.
convert_sample() {
  folder=$scratch/sample-$2
  mkdir "$folder"
  "$make_datafile" "$folder/quodrel.doc" 3
  for record in 0 1 2; do
    dd if="$folder/quodrel.doc" bs=355 skip=$record count=1 2>/dev/null
    printf '\000'
  done > "$scratch/expected-$2"
  (cd "$folder" && "$1" > "$scratch/console-$2") || fail "$2: exit status $?"
  cmp "$scratch/expected-$2" "$folder/quodrel.doc" || fail "$2: wrong bytes in the converted file"
  [ "$(ls -A "$folder")" = quodrel.doc ] || fail "$2: other files left: $(ls -A "$folder")"
  tail -c 24 "$scratch/console-$2" | grep -qx 'Converting 3 quodrels...' ||
    fail "$2: no progress line"
}

# The installed tree.
cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
[ -x "$scratch/prefix/bin/quodconv" ] || fail "no bin/quodconv"
page=$scratch/prefix/share/man/man1/quodconv.1
[ -f "$page" ] || fail "no share/man/man1/quodconv.1"
warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on the manual page"
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' FILES DIAGNOSTICS LIMITS EXAMPLES \
               'REPORTING BUGS' AUTHORS COPYRIGHT 'SEE ALSO'; do
  grep -q "^\.SH \"*$section\"*\$" "$page" || fail "the manual page has no $section section"
done
convert_sample "$scratch/prefix/bin/quodconv" installed

# The Debian package, unpacked.
(cd "$build" && cpack -G DEB -B "$scratch/package" > /dev/null) || fail "cpack failed"
deb=$(ls "$scratch"/package/quodconv_*.deb) || fail "no quodconv_*.deb made"
[ "$(dpkg-deb -f "$deb" Package)" = quodconv ] || fail "the package is not named quodconv"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the package has no maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "the package has no description"
dpkg-deb -x "$deb" "$scratch/unpacked"
[ -f "$scratch/unpacked/usr/share/man/man1/quodconv.1" ] || fail "the package has no manual page"
convert_sample "$scratch/unpacked/usr/bin/quodconv" packaged

echo "install test: 2 passed, 0 failed"
