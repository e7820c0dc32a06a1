#!/usr/bin/env bash
# shellcheck disable=SC2119  # run passes the tool its arguments; none here
# The 32-bit program repairs a file of about 1.2 GiB completely: the whole
# content and its repaired copy must fit in its address space at once, or
# the repair falls back to working within one block.
# Usage: windows_large_test.sh TOOL EMULATOR...
set -u
TOOL=$(realpath "$1")
shift
EMULATOR="$*"
. "$(dirname "$0")/lib.sh"
export WINEDEBUG=-all

lines=4270000
# Each line numbered, so that a line lost, doubled or moved changes the sum.
generate() {
  perl -e 'binmode STDOUT; my $n = shift; my $tail = "a" x 290;
           for my $i (1 .. $n) { print sprintf("%010d", $i), $tail, "\r\n" }' "$lines"
}
expected() {
  perl -e 'binmode STDOUT; my $n = shift; my $tail = "a" x 244;
           for my $i (1 .. $n) { print sprintf("%010d", $i), $tail, "\r\n" }' "$lines"
}

begin "file of 1.2 GiB"
free=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free" -lt $((4 * 1024 * 1024)) ]; then
  skip "needs 4 GiB free beside $work"
  end
  exit 77
fi
generate > "$work/big.tic"
[ "$(stat -c %s "$work/big.tic")" -eq $((lines * 302)) ] || fail "the input is not $((lines * 302)) bytes"
want=$(expected | sha256sum)
run
expect_report big.tic fixed
[ "$(stat -c %s "$work/big.tic")" -eq $((lines * 256)) ] || fail "big.tic is $(stat -c %s "$work/big.tic") bytes, not $((lines * 256))"
[ "$(sha256sum < "$work/big.tic")" = "$want" ] || fail "big.tic differs from the expected bytes"
expect_names big.tic
end

finish
