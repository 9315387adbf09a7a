#!/bin/sh
# Installs the program to a scratch prefix, checks what it puts where, then converts a sample with
# the installed copy, as a user would. Given the Debian package that dpkg-buildpackage made, checks
# its fields, its files and its program too, and converts a sample with that; given the package of
# a second build of the same sources, checks that it has the same bytes:
#   install_test.sh SOURCE_DIR BUILD_DIR MAKE_DATAFILE [PACKAGE [SECOND_PACKAGE]]
set -eu
build=$2 make_datafile=$3 deb=${4:-} second_deb=${5:-}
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

# The regular files and links under $1, one a line, relative to it and sorted.
files_under() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }

# Checks that $1 is gzip data made with -9n: the best compression, and neither a file name nor a
# time in the header, so that the same sources give the same bytes.
check_reproducible_gzip() {
  header=$(od -A n -t u1 -N 10 "$1" | tr -s ' ' ' ' | sed 's/^ //')
  case $header in
    "31 139 8 0 0 0 0 0 2 "*) ;;
    *) fail "$2 is not compressed by gzip -9n (header: $header)" ;;
  esac
  gzip -t "$1" || fail "$2 is not whole gzip data"
}

# Checks the manual page $1, compressed; $2 names it in messages.
check_manual_page() {
  check_reproducible_gzip "$1" "$2"
  gzip -dc "$1" > "$scratch/quodconv.1"
  warnings=$(groff -man -ww -z "$scratch/quodconv.1" 2>&1) || fail "groff failed on $2"
  [ -z "$warnings" ] || fail "groff warns about $2: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' FILES DIAGNOSTICS LIMITS EXAMPLES \
                 'REPORTING BUGS' AUTHORS COPYRIGHT 'SEE ALSO'; do
    grep -q "^\.SH \"*$section\"*\$" "$scratch/quodconv.1" || fail "$2 has no $section section"
  done
  grep -q "^\.TH QUODCONV 1 .* \"quodconv $version\" " "$scratch/quodconv.1" ||
    fail "$2 is not for version $version"
}

# The installed tree: exactly these files, which the README's removal line names.
cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
files_under "$scratch/prefix" > "$scratch/installed"
printf '%s\n' bin/quodconv share/doc/quodconv/changelog.gz share/doc/quodconv/copyright \
  share/man/man1/quodconv.1.gz > "$scratch/expected-installed"
cmp -s "$scratch/expected-installed" "$scratch/installed" ||
  fail "the install is not the expected files: $(cat "$scratch/installed")"
[ -x "$scratch/prefix/bin/quodconv" ] || fail "bin/quodconv cannot be run"
version=$(gzip -dc "$scratch/prefix/share/doc/quodconv/changelog.gz" |
  sed -n '1s/^quodconv (\([^)]*\)) .*/\1/p')
[ -n "$version" ] || fail "the changelog does not start with a quodconv entry"
check_manual_page "$scratch/prefix/share/man/man1/quodconv.1.gz" "the installed manual page"
check_reproducible_gzip "$scratch/prefix/share/doc/quodconv/changelog.gz" "the installed changelog"
if command -v man > /dev/null; then
  # As the README tells a user who installs into a prefix of their own.
  found=$(MANPATH="$scratch/prefix/share/man:" man -w quodconv) || fail "man finds no quodconv"
  [ "$found" = "$scratch/prefix/share/man/man1/quodconv.1.gz" ] || fail "man finds $found"
fi
convert_sample "$scratch/prefix/bin/quodconv" installed
if [ -z "$deb" ]; then
  echo "install test: 1 passed, 0 failed"
  exit 0
fi

# The Debian package: its fields and its files, unpacked.
[ -f "$deb" ] || fail "no package $deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "the package is for $(field Architecture), not for this machine"
[ "$(field Package)" = quodconv ] || fail "the package is not named quodconv"
[ "$(field Version)" = "$version" ] ||
  fail "the package's version $(field Version) is not the changelog's $version"
echo "$version" | grep -Eqx '2\.0\.[0-9]+' || fail "version $version is not of release 2.0"
maintainer=$(field Maintainer)
echo "$maintainer" | grep -Eqx '[^<>@]*[^ <>@] <[^<>@ ]+@[^<>@ ]+\.[^<>@ ]+>' ||
  fail "the maintainer is not a name and a mail address: $maintainer"
echo "$maintainer" | grep -Eqi '@([^>]*\.)?example\.(org|com|net)>' &&
  fail "the maintainer's address is a placeholder: $maintainer"
field Description > "$scratch/description"
[ "$(wc -l < "$scratch/description")" -ge 4 ] ||
  fail "the description has fewer than 4 lines: $(cat "$scratch/description")"
awk 'length > 80 { exit 1 }' "$scratch/description" ||
  fail "the description has lines over 80 characters"
# The dependencies are worked out from the program's libraries, not written by hand; the C++
# runtime is the system's shared one, as in Debian's own packages.
for library in libc6 libstdc++6 libacl1 libattr1; do
  field Depends | grep -q "$library (>=" ||
    fail "the package does not depend on $library: $(field Depends)"
done

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | LC_ALL=C sort \
  > "$scratch/packaged"
printf '%s\n' usr/bin/quodconv usr/share/doc/quodconv/changelog.gz \
  usr/share/doc/quodconv/copyright usr/share/man/man1/quodconv.1.gz > "$scratch/expected-packaged"
cmp -s "$scratch/expected-packaged" "$scratch/packaged" ||
  fail "the package does not hold the expected files: $(cat "$scratch/packaged")"
dpkg-deb -x "$deb" "$scratch/unpacked"
doc=$scratch/unpacked/usr/share/doc/quodconv
check_manual_page "$scratch/unpacked/usr/share/man/man1/quodconv.1.gz" "the packaged manual page"
check_reproducible_gzip "$doc/changelog.gz" "the packaged changelog"
head -n 1 "$doc/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
grep -qx 'Copyright: 2026 The Quodrel developers' "$doc/copyright" ||
  fail "the copyright file names no holder"
grep -qx 'License: Expat' "$doc/copyright" || fail "the copyright file gives no license"

# The packaged program, hardened as Debian's own programs are.
program=$scratch/unpacked/usr/bin/quodconv
readelf -hW "$program" | grep -q 'Type: *DYN' || fail "the packaged program is not a PIE"
readelf -lW "$program" | grep -q GNU_RELRO || fail "the packaged program has no RELRO segment"
readelf -dW "$program" | grep -q 'FLAGS.*NOW' || fail "the packaged program binds lazily"
readelf -W --dyn-syms "$program" | grep -q __stack_chk_fail ||
  fail "the packaged program has no stack protector"
readelf -SW "$program" | grep -Eq ' \.(comment|note) ' &&
  fail "the packaged program keeps its .comment or .note section"
convert_sample "$program" packaged

# The same sources give the same package, wherever they are built.
if [ -z "$second_deb" ]; then
  echo "install test: 2 passed, 0 failed"
  exit 0
fi
cmp -s "$deb" "$second_deb" || fail "two builds of the same sources give different packages"
echo "install test: 3 passed, 0 failed"
