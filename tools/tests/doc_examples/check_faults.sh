#!/usr/bin/env bash
# The checker itself: on fixtures/faults.md, each of the three faults there
# must be reported, and the run must fail.
# Usage: check_faults.sh PYTHON WORK SOURCE_DIR TOOL
set -uo pipefail
here=$(dirname "$0")
output=$("$1" "$here/doc_examples.py" sh "$here/fixtures/faults.md" "$2" "$3" "$4")
status=$?
echo "$output"
[[ $status -eq 1 ]] || { echo "FAIL: exit status $status, not 1"; exit 1; }
for expected in 'faults.md:6: $ mirrowpine-manifest probe' 'faults.md:13: exit status 3' \
                'faults.md:18: unknown mark "sh: not run"' '3 failures'; do
  grep -qF -- "$expected" <<<"$output" || { echo "FAIL: no \"$expected\""; exit 1; }
done
