#!/bin/sh
# Installs the Debian packages that the README's commands need and this machine lacks, and nothing
# else:
#   sh tools/install-deps.sh build    building the program and converting the sample
#   sh tools/install-deps.sh test     that, and building and running every test
#   sh tools/install-deps.sh --list build|test|package   only prints the packages, one line
# ("package" adds to "test" what checking the Debian package needs: lintian.)
# Packages already installed are left as they are, and nothing is installed that would remove
# another package: not "fuse" (FUSE 2), which Debian 12's fuse3 breaks; fusefat pulls in the FUSE
# that it needs.
set -eu

build_packages="cmake make g++ pkg-config libacl1-dev libattr1-dev"
# The tests: GoogleTest; access lists and attributes (acl, attr); FAT images mounted through FUSE
# (fusefat, dosfstools); the crash tests' disk, served through FUSE, and ext4, xfs and btrfs on it
# (libfuse3-dev, e2fsprogs, xfsprogs, btrfs-progs); a FUSE filesystem that ignores or refuses
# changes of owner and mode (bindfs); read-only filesystem images (squashfs-tools, erofs-utils);
# the calls that the kernel sees, against those the fault library counts (strace); the manual page
# and the Debian package (groff-base, dpkg-dev).
test_packages="$build_packages libgtest-dev acl attr fusefat dosfstools libfuse3-dev e2fsprogs"
test_packages="$test_packages xfsprogs btrfs-progs libcap2-bin bindfs squashfs-tools erofs-utils"
test_packages="$test_packages strace groff-base dpkg-dev"
package_packages="$test_packages lintian"

list=false
if [ "${1-}" = --list ]; then
  list=true
  shift
fi
case ${1-} in
  build) wanted=$build_packages ;;
  test) wanted=$test_packages ;;
  package) wanted=$package_packages ;;
  *)
    echo "usage: sh tools/install-deps.sh [--list] build|test|package" >&2
    exit 2
    ;;
esac
if $list; then
  echo $wanted
  exit 0
fi

say() { echo "install-deps: $*" >&2; }

if ! command -v dpkg-query > /dev/null 2>&1; then
  say "not a Debian system; make sure these or their like are installed: $wanted"
  exit 0
fi

# The machine's own architecture's package, or the one for all: a library installed for a second
# architecture too (i386, for the 32-bit build) has a status line for each.
native=$(dpkg --print-architecture)
is_installed() {
  for name in "$1:$native" "$1:all"; do
    [ "$(dpkg-query -W -f '${db:Status-Status}' "$name" 2> /dev/null)" = installed ] && return 0
  done
  return 1
}
missing=
for package in $wanted; do
  is_installed "$package" || missing="$missing $package"
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=
elif command -v sudo > /dev/null 2>&1; then
  as_root=sudo
else
  say "missing:$missing; as root, run: apt-get install$missing"
  exit 1
fi

# Another apt or dpkg at work (an unattended upgrade, say) holds the lock for a while: wait for it.
wait_for_lock="-o DPkg::Lock::Timeout=600"
say "installing$missing"
$as_root apt-get $wait_for_lock update -q
# A package that would have to go for these to come in is not removed: stop and say which.
removed=$($as_root apt-get $wait_for_lock install -s --no-install-recommends $missing | sed -n 's/^Remv \([^ ]*\).*/\1/p')
if [ -n "$removed" ]; then
  say "installing$missing would remove $(echo $removed); install them by hand instead"
  exit 1
fi
$as_root env DEBIAN_FRONTEND=noninteractive apt-get $wait_for_lock install -y -q --no-install-recommends $missing
