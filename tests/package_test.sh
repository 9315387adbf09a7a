#!/bin/sh
# Checks a Debian binary package made by dpkg-buildpackage for the processor ARCH, natively or
# cross-built, against that processor rather than against the build machine:
# - its Architecture is ARCH;
# - it depends on the C and C++ runtimes and on libacl1 and libattr1, and each package it depends on
#   is one of ARCH (installed for ARCH on the build machine, as dpkg-shlibdeps found it), not a
#   multilib library of the build machine (lib32stdc++6 for i386) that an ARCH system has not;
# - every compilation in the build log was made with stack-clash protection, and on x86 with
#   control-flow protection too, which the compiler marked the objects with;
# - the build dependencies of a native build with its tests, as debian/control gives them for
#   ARCH, all exist for ARCH, so that the package can be built and tested on such a machine.
#
#   sh tests/package_test.sh SOURCE_DIR PACKAGE BUILD_LOG ARCH BUILT_SOURCES
# BUILD_LOG is dpkg-buildpackage's output; BUILT_SOURCES, the folder in which it ran.
set -eu
source_dir=$1 deb=$2 log=$3 arch=$4 built=$5

fail() {
  echo "package for $arch: $*" >&2
  exit 1
}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Architecture)" = "$arch" ] || fail "the package says Architecture: $(field Architecture)"

depends=$(field Depends)
names=$(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | LC_ALL=C sort -u)
for library in libc6 libstdc++6 libacl1 libattr1; do
  printf '%s\n' "$names" | grep -qx "$library" ||
    fail "does not depend on $library: $depends"
done
for name in $names; do
  [ "$(dpkg-query -W -f '${db:Status-Status}' "$name:$arch" 2> /dev/null)" = installed ] ||
    fail "depends on $name, which is not a package of $arch here: $depends"
done
echo "package for $arch: Depends: $depends"

# The compilations of the build: debhelper builds with the commands shown.
compilations=$(grep -E -- ' -c [^ ]+\.(c|cpp)$' "$log") || fail "the build log shows no compilation"
wanted=-fstack-clash-protection
case $(dpkg-architecture -a "$arch" -q DEB_HOST_ARCH_CPU 2> /dev/null) in
  amd64 | i386) wanted="$wanted -fcf-protection" ;;
esac
for flag in $wanted; do
  unprotected=$(printf '%s\n' "$compilations" | grep -v -e " $flag " | sed 's/.* -c //') || true
  [ -z "$unprotected" ] || fail "compiled without $flag: $unprotected"
done
# The compiler marks each object that it gave control-flow protection; the program itself is not
# marked, since Debian 12's C start files are not.
case $wanted in
  *-fcf-protection*)
    objects=$(find "$built" -path '*/CMakeFiles/quodconv*.dir/*' -name '*.cpp.o')
    [ -n "$objects" ] || fail "no objects of the program in $built"
    for object in $objects; do
      readelf -nW "$object" | grep -q 'x86 feature: IBT, SHSTK' ||
        fail "$object is not marked for indirect-branch tracking and shadow stacks"
    done
    ;;
esac
echo "package for $arch: built with $wanted"

# The build dependencies of a native build on ARCH, with its tests.
build_depends=$(perl -MDpkg::Control::Info -MDpkg::Deps -e '
  my $control = Dpkg::Control::Info->new($ARGV[0]);
  my $deps = deps_parse($control->get_source()->{"Build-Depends"}, build_dep => 1,
                        reduce_arch => 1, host_arch => $ARGV[1], build_arch => $ARGV[1],
                        reduce_profiles => 1, build_profiles => []);
  my @names;
  deps_iterate($deps, sub { push @names, $_[0]->{package}; 1 });
  print join("\n", @names), "\n";' "$source_dir/debian/control" "$arch")
# Each a package of ARCH or of all architectures (one look-up for all: each costs seconds), or a
# virtual one that some package provides.
found=$(for name in $build_depends; do printf '%s:%s\n' "$name" "$arch"; done |
  xargs apt-cache show --no-all-versions 2> /dev/null |
  awk -v arch="$arch" '/^Package: / { name = $2 }
    /^Architecture: / && ($2 == arch || $2 == "all") { print name }')
missing=
for name in $build_depends; do
  printf '%s\n' "$found" | grep -qx "$name" ||
    apt-cache showpkg "$name:$arch" 2> /dev/null | sed -n '/^Reverse Provides:/,$p' |
    grep -q '^[a-z0-9]' || missing="$missing $name"
done
[ -z "$missing" ] || fail "a native build with its tests needs what $arch has not:$missing"
echo "package for $arch: all $(printf "%s\n" $build_depends | wc -l) build dependencies of a native" \
  "build exist for $arch"
echo "package test ($arch): 4 passed, 0 failed"
