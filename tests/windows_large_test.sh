#!/usr/bin/env bash
# shellcheck disable=SC2119  # run passes the tool its arguments; none here
# The 32-bit program repairs a file of about 1.2 GiB completely: the whole
# content must fit in its address space, and its lines are rebuilt within
# that one block.
# Usage: windows_large_test.sh TOOL EMULATOR...
set -u
. "$(dirname "$0")/lib.sh"
use_tool "$@"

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
else
  generate > "$work/big.tic"
  [ "$(stat -c %s "$work/big.tic")" -eq $((lines * 302)) ] || fail "the input is not $((lines * 302)) bytes"
  want=$(expected | sha256sum)
  run
  expect_report big.tic fixed
  [ "$(stat -c %s "$work/big.tic")" -eq $((lines * 256)) ] || fail "big.tic is $(stat -c %s "$work/big.tic") bytes, not $((lines * 256))"
  [ "$(sha256sum < "$work/big.tic")" = "$want" ] || fail "big.tic differs from the expected bytes"
  expect_names big.tic
fi
end

# An overwrite in place of a file of 300 MB (every file is overwritten in
# place under Wine), seen to have begun once its complete copy has its name:
#   interrupted   Ctrl+C (SIGINT to the Wine process) waits for the
#                 overwrite: the file is complete, no copy is left, the
#                 report names it;
#   appended      another program appends meanwhile, which the lock does not
#                 keep out under Wine: its bytes stay, the file is reported,
#                 and the complete copy stays beside it.
lines=1000000
for event in interrupted appended; do
begin "overwrite of 300 MB, $event"
if [ "$(df -Pk "$work" | awk 'NR == 2 { print $4 }')" -lt $((1024 * 1024)) ]; then
  skip "needs 1 GiB free beside $work"
  end
  continue
fi
generate > "$work/big.tic"
want=$(expected | sha256sum)
(cd "$work" && exec $EMULATOR "$TOOL" > "$aside/report") &
runner=$!
await 120 "the complete copy of big.tic" 'grep { /^big\.tic\..*\.repaired\.tmp$/ } map { s{.*/}{}r } glob "$ARGV[0]/*"' "$work"
case $event in
  # Only the run of this case: other runs of the tool on this machine, and
  # the scripts that name it, are not this case's to stop.
  interrupted)
    signalled=
    for pid in $(pgrep -f 'ticfix\.exe'); do
      [ "$(readlink "/proc/$pid/cwd")" = "$(realpath "$work")" ] && kill -INT "$pid" && signalled=1
    done
    [ -n "$signalled" ] || fail "no run of the tool in $work to interrupt" ;;
  appended) printf 'theirs\r\n' >> "$work/big.tic" ;;
esac
wait "$runner"
report=$(tr -d '\r' < "$aside/report")
status=0
case $event in
  interrupted)
    expect_report big.tic fixed
    [ "$(sha256sum < "$work/big.tic")" = "$want" ] || fail "big.tic is not completely repaired"
    expect_names big.tic ;;
  appended)
    expect_report big.tic fixed '! failed to write file'
    [ "$(tail -c 8 "$work/big.tic")" = "$(printf 'theirs\r\n')" ] || fail "the appended bytes are gone"
    copy=$(entries | grep -x 'big\.tic\..*\.repaired\.tmp')
    if [ -z "$copy" ] || [ "$(sha256sum < "$work/$copy")" != "$want" ]; then
      fail "no complete copy beside big.tic"
    fi ;;
esac
end
done

finish
