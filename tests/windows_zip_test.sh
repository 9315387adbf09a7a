#!/bin/sh
# The zip that a Windows user gets, as the user gets it:
#   windows_zip_test.sh SOURCE BUILD_WIN LINUX_BUILD
# SOURCE is the source tree, BUILD_WIN a Windows build of it, LINUX_BUILD a Linux build (for its
# make_datafile and its quodconv, which gives the expected conversion). Makes the zip with cpack,
# then checks that it holds one folder with quodconv.exe, README.txt and LICENSE.txt and nothing
# else, that both texts have Windows' line ends, that a second build of the same sources gives the
# same bytes, and that the program unpacked from it converts a file in its own folder under Wine.
set -eu
source=$(cd "$1" && pwd) build_win=$(cd "$2" && pwd) linux_build=$(cd "$3" && pwd)

fail() {
  echo "windows_zip_test: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(quodconv VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
top=quodconv-$version-win64
zip=$build_win/$top.zip
rm -f "$zip"
(cd "$build_win" && cpack -G ZIP > /dev/null)
[ -f "$zip" ] || fail "cpack made no $zip"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

listed=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$listed" = "$top/LICENSE.txt $top/README.txt $top/quodconv.exe " ] ||
  fail "the zip holds: $listed"

cd "$scratch"
unzip -q "$zip"
for text in README.txt LICENSE.txt; do
  lines=$(tr -cd '\n' < "$top/$text" | wc -c)
  crlf=$(grep -c "$(printf '\r')\$" "$top/$text" || true)
  [ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] || fail "$text: $crlf of $lines lines end in CR LF"
done
sed 's/$/\r/' "$source/LICENSE" | cmp -s - "$top/LICENSE.txt" ||
  fail "LICENSE.txt is not LICENSE with Windows' line ends"

# The same sources, built again elsewhere, give the same zip.
cmake -S "$source" -B again -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake" > /dev/null
cmake --build again --target quodconv > /dev/null
(cd again && cpack -G ZIP > /dev/null)
cmp -s "$zip" "again/$top.zip" || fail "two builds of the same sources give different zips"

# Unpacked, the program converts the quodrel.doc beside it.
"$linux_build/make_datafile" "$top/quodrel.doc" 5
mkdir expected
cp "$top/quodrel.doc" expected/
(cd expected && "$linux_build/quodconv" > /dev/null)
status=0
(cd "$top" && wine quodconv.exe < /dev/null > ../out 2> ../err) || status=$?
[ "$status" -eq 0 ] || fail "the unpacked program ended with $status: $(cat err)"
grep -q "Converting 5 quodrels..." out || fail "the unpacked program said: $(cat out)"
cmp -s "$top/quodrel.doc" expected/quodrel.doc || fail "the unpacked program's conversion differs"
[ ! -e "$top/tempquod.\$\$\$" ] || fail "the unpacked program left tempquod.\$\$\$"
echo "windows_zip_test: $top.zip holds the program, README.txt and LICENSE.txt, the same bytes" \
  "from the same sources, and its program converts"
