#!/bin/sh
# Converts a small sample data file and shows it before and after:
#   sample.sh QUODCONV MAKE_DATAFILE FOLDER
set -eu
quodconv=$1 make_datafile=$2 folder=$3

rm -rf "$folder"
mkdir -p "$folder"
cd "$folder"
"$make_datafile" quodrel.doc 3

echo "== $folder/quodrel.doc in format 1.0: $(wc -c < quodrel.doc) bytes, 3 records of 355"
od -A d -c -v -N 32 quodrel.doc
echo "   ...where record 1 ends with '|' and record 2 begins:"
od -A d -c -v -j 336 -N 48 quodrel.doc
echo "== running quodconv"
"$quodconv"
echo
echo "== quodrel.doc in format 2.0: $(wc -c < quodrel.doc) bytes, 3 records of 356"
od -A d -c -v -N 32 quodrel.doc
echo "   ...where record 1 ends with '|' and the added 0 byte, and record 2 begins:"
od -A d -c -v -j 336 -N 48 quodrel.doc
echo "== the folder now holds: $(ls -A)"
