#!/bin/sh
# Makes the Debian source and binary packages with dpkg-buildpackage, as an ordinary user (as
# Debian's build machines do: the tests that need root, FUSE or loop devices skip), in a copy of
# the sources; checks both with lintian (no error and no warning); makes the binary package a
# second time, in another folder, which must give the same bytes; then checks the package's
# architecture, dependencies and protections with package_test.sh, and its fields, files and
# program with install_test.sh. Needs the build dependencies (apt-get build-dep
# ./) and lintian.
#
#   sh tests/debian_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
# BUILD_DIR is a build of the sources with the tests (its make_datafile and its install);
# WORK_DIR, a new folder, is left with the packages in it.
set -eu
source_dir=$(cd "$1" && pwd) build_dir=$(cd "$2" && pwd) work=$3
user=nobody

fail() {
  echo "debian package: $*" >&2
  exit 1
}

# The files of the working tree, without what git ignores (the build folders), into $1.
copy_sources() {
  mkdir -p "$1"
  (cd "$source_dir" && git ls-files -co --exclude-standard -z |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    xargs -0 cp --parents -t "$1")
}

mkdir "$work"
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
copy_sources "$work/first/quodconv-$version"
copy_sources "$work/second/elsewhere/quodconv-$version"
chown -R "$user" "$work"

as_user() { runuser -u "$user" -- env HOME="$work" "$@"; }

(cd "$work/first/quodconv-$version" && as_user dpkg-buildpackage -us -uc) \
  > "$work/first.log" 2>&1 || { tail -n 60 "$work/first.log"; fail "dpkg-buildpackage failed"; }
grep -E '^[0-9]+% tests passed' "$work/first.log" || fail "the build ran no tests"
(cd "$work/second/elsewhere/quodconv-$version" &&
  as_user env DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -Pnocheck) \
  > "$work/second.log" 2>&1 || { tail -n 60 "$work/second.log"; fail "the second build failed"; }

deb=$work/first/quodconv_${version}_$arch.deb
second_deb=$work/second/elsewhere/quodconv_${version}_$arch.deb
status=0
report=$(cd "$work" && as_user lintian --pedantic --display-info --display-experimental \
  --fail-on error,warning "first/quodconv_${version}_$arch.changes" 2>&1) || status=$?
printf '%s\n' "$report"
if [ $status -ne 0 ] || printf '%s\n' "$report" | grep -q '^[EW]: '; then
  fail "lintian rejects the source or the binary package (status $status)"
fi

sh "$source_dir/tests/package_test.sh" "$source_dir" "$deb" "$work/first.log" "$arch" \
  "$work/first/quodconv-$version"
sh "$source_dir/tests/install_test.sh" "$source_dir" "$build_dir" "$build_dir/make_datafile" \
  "$deb" "$second_deb"
