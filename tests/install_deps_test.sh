#!/bin/sh
# tools/install-deps.sh on a machine that has every package, some for a second architecture too (as
# the 32-bit build leaves it): run by a user who is not root, it finds nothing missing, exits 0 and
# calls neither apt-get nor sudo. Needs the i386 libacl1-dev beside the native one; skips (77)
# without it.
#
#   sh tests/install_deps_test.sh SOURCE_DIR
set -eu
source_dir=$(cd "$1" && pwd)

fail() {
  echo "install-deps: $*"
  exit 1
}

[ "$(id -u)" -eq 0 ] || { echo "install-deps test: runs as root, to become another user"; exit 77; }
if [ "$(dpkg-query -W -f '${db:Status-Status}' libacl1-dev:i386 2> /dev/null)" != installed ]; then
  echo "install-deps test: skipped, libacl1-dev:i386 is not installed (the 32-bit build installs it)"
  exit 77
fi
# The machine must have the packages in the first place, for nothing to be missing.
for package in $(sh "$source_dir/tools/install-deps.sh" --list test); do
  dpkg-query -W -f '${db:Status-Status}\n' "$package" 2> /dev/null | grep -qx installed ||
    fail "this machine lacks $package; run sh tools/install-deps.sh test as root first"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quodconv-install-deps-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# An apt-get and a sudo that are found first on PATH, and that leave a mark and fail if called.
mkdir "$work/bin"
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >> %s/called\nexit 1\n' "$tool" "$work" > "$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done
cp "$source_dir/tools/install-deps.sh" "$work/install-deps.sh"
chmod 644 "$work/install-deps.sh"
chown nobody "$work"

status=0
output=$(cd "$work" && runuser -u nobody -- env PATH="$work/bin:$PATH" sh ./install-deps.sh test 2>&1) ||
  status=$?
[ "$status" -eq 0 ] || fail "exited with $status: $output"
[ ! -e "$work/called" ] || fail "called $(cat "$work/called")"
[ -z "$output" ] || fail "said: $output"
echo "install-deps: nothing missing, nothing called"
