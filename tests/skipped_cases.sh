#!/usr/bin/env bash
# The last step of a test workflow: every case the test run skipped, with
# its reason, one a line, as the suites said it in CTest's log (CTest shows
# a skipped suite as skipped, and nothing of the cases skipped inside a
# suite that passed).
# Usage: skipped_cases.sh BUILD-DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
if [ ! -f "$log" ]; then
  echo "No test run to list the skipped cases of: $log is missing"
  exit 1
fi
awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); test = $0; next }
     /SKIP \[/ { sub(/^.*SKIP \[/, "SKIP ["); lines = lines test ": " $0 "\n" }
     END { printf "Cases the test run skipped:%s\n%s", lines == "" ? " none" : "", lines }' "$log"
