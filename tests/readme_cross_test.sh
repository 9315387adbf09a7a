#!/bin/sh
# The README's cross recipe, as it stands there, run as root in a fresh Debian 12 system (a copy of
# SYSTEM, made by debootstrap --variant=minbase bookworm) holding a copy of the sources: it must
# build the package for the architecture that it names, and the package must be that
# architecture's, with its Depends on that architecture's libraries (tests/package_test.sh). apt's
# questions are answered yes, as the user pasting it would. SYSTEM itself is left as it was.
#
#   sh tests/readme_cross_test.sh SOURCE_DIR SYSTEM WORK_DIR
# WORK_DIR, a new folder, keeps the copy of the system, the recipe and its log.
set -eu
source_dir=$(cd "$1" && pwd) template=$2 work=$3

fail() {
  echo "README's cross recipe: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "runs as root, in a system of its own"
# The shell block of the README that runs dpkg-buildpackage for another architecture.
recipe=$(awk '/^```sh$/ { block = ""; inside = 1; next }
  /^```$/ { if (inside && block ~ /dpkg-buildpackage [^\n]*--host-arch /) printf "%s", block; inside = 0; next }
  inside { block = block $0 "\n" }' "$source_dir/README.md")
[ -n "$recipe" ] || fail "the README holds no cross recipe"
arch=$(printf '%s\n' "$recipe" | sed -n 's/.*dpkg-buildpackage .*--host-arch \([a-z0-9]*\).*/\1/p')
[ -n "$arch" ] || fail "the recipe names no architecture"
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)

mkdir -p "$work"
system=$work/system
cp -a "$template" "$system"
sources=/root/quodconv-$version
mkdir -p "$system$sources"
(cd "$source_dir" && git ls-files -co --exclude-standard -z |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  xargs -0 cp --parents -t "$system$sources")
cp "$source_dir/tests/package_test.sh" "$system/root/"
printf '%s' "$recipe" > "$system/root/recipe.sh"
printf 'APT::Get::Assume-Yes "true";\n' > "$system/root/apt-yes.conf"
printf '%s\n' "$recipe"

# The recipe in a mount namespace of its own, whose /proc goes with it.
status=0
unshare --mount --propagation private sh -euc '
  mount -t proc proc "$1/proc"
  exec chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive APT_CONFIG=/root/apt-yes.conf \
    sh -exc "cd $2 && . /root/recipe.sh"' sh "$system" "$sources" > "$work/recipe.log" 2>&1 ||
  status=$?
if [ $status -ne 0 ]; then
  tail -n 30 "$work/recipe.log"
  fail "exits with status $status"
fi
deb=$sources/../quodconv_${version}_$arch.deb
[ -f "$system$deb" ] || fail "makes no $(basename "$deb")"
cp "$work/recipe.log" "$system/root/recipe.log"
chroot "$system" sh /root/package_test.sh "$sources" "$deb" /root/recipe.log "$arch" "$sources"
rm -rf "$system"
echo "README's cross recipe: builds the $arch package on a fresh Debian 12 system"
