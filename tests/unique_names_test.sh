#!/bin/sh
# Fails where two tests of one GoogleTest program share a name. ctest runs each test by its name,
# so a run of one runs both, and where one of them skips (a case for the other host), ctest reports
# both as skipped, a failure of the other among them.
# Usage: unique_names_test.sh PROGRAM
set -eu
repeated=$("$1" --gtest_list_tests |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | sort | uniq -d)
if [ -n "$repeated" ]; then
  echo "tests of $1 that share a name:"
  echo "$repeated"
  exit 1
fi
echo "every test of $1 has a name of its own"
