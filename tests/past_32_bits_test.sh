#!/bin/sh
# A program for a 32-bit processor, as such a system runs it: converts a data file past 2 GiB and
# files dated 2040, with and without an access list, and keeps the list. COMMAND is the program, or
# an emulator and the program, in words separated by blanks. Needs setfacl (acl). The large file is
# sparse, but its new file is written whole: 2.6 GB of disk.
#
#   sh tests/past_32_bits_test.sh COMMAND
set -eu
command=$1

fail() {
  echo "past 32 bits: $*"
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/quodconv-past-32-bits-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs the program in `$1`, which must convert `$2` records and say nothing else; the access list
# of the data file must stay as it was.
convert() {
  folder=$1
  records=$2
  acl_before=$(getfacl -cp "$folder/quodrel.doc")
  status=0
  (cd "$folder" && $command > "$work/out" 2> "$work/err") || status=$?
  [ $status -eq 0 ] || fail "$folder: exit status $status: $(cat "$work/err")"
  [ ! -s "$work/err" ] || fail "$folder: $(cat "$work/err")"
  grep -q "Converting $records quodrels\.\.\.$" "$work/out" || fail "$folder: $(cat "$work/out")"
  [ "$(stat -c %s "$folder/quodrel.doc")" -eq $((records * 356)) ] || fail "$folder: wrong length"
  [ "$(getfacl -cp "$folder/quodrel.doc")" = "$acl_before" ] || fail "$folder: the access list changed"
  [ "$(ls -A "$folder")" = quodrel.doc ] || fail "$folder: left $(ls -A "$folder")"
}

# 1. 7,100,000 records: 2,520,500,000 bytes, past what a 32-bit offset holds. All zeros but the
#    last record, which begins with text of its own.
records=7100000
mkdir "$work/large"
needed_kib=$((records * 356 / 1024 + 1024 * 1024))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
[ "$free_kib" -gt "$needed_kib" ] || fail "needs $needed_kib KiB free in $work, has $free_kib"
truncate -s $((records * 355)) "$work/large/quodrel.doc"
printf 'the last record' |
  dd of="$work/large/quodrel.doc" bs=1 seek=$(((records - 1) * 355)) conv=notrunc status=none
setfacl -m u:daemon:rw "$work/large/quodrel.doc"
convert "$work/large" $records
last=$(((records - 1) * 356))
cmp -n "$last" "$work/large/quodrel.doc" /dev/zero || fail "the large file's records are not zero"
{ printf 'the last record'; head -c $((356 - 15)) /dev/zero; } > "$work/last"
tail -c 356 "$work/large/quodrel.doc" | cmp - "$work/last" || fail "the last record is wrong"
rm -f "$work/large/quodrel.doc"

# 2. Three records dated 2040, past what a 32-bit time holds, with an access list and without one.
for list in with without; do
  folder=$work/dated-$list
  mkdir "$folder"
  head -c $((3 * 355)) /dev/urandom > "$folder/quodrel.doc"
  : > "$work/expected"
  for record in 0 1 2; do
    dd if="$folder/quodrel.doc" bs=355 skip=$record count=1 status=none >> "$work/expected"
    head -c 1 /dev/zero >> "$work/expected"
  done
  [ $list = without ] || setfacl -m u:daemon:r "$folder/quodrel.doc"
  touch -d '2040-06-01 12:00:00 UTC' "$folder/quodrel.doc"
  convert "$folder" 3
  cmp "$folder/quodrel.doc" "$work/expected" || fail "$folder: the records are wrong"
done

echo "past 32 bits: converted a 2,520,500,000-byte file and files dated 2040," \
  "and kept their access lists"
