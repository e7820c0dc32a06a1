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
# place under Wine), seen to have begun once its repaired copy has its name:
#   interrupted   Ctrl+C (SIGINT to the Wine process) waits for the
#                 overwrite: the file is complete, no copy is left, the
#                 report names it;
#   appended      another program appends meanwhile, which the lock does not
#                 keep out under Wine: its bytes stay, the file is reported,
#                 and, where the overwrite had begun, the repaired copy
#                 stays beside it; where it had not (the last check before
#                 the first byte comes after the copy is named), the file
#                 is exactly the original and the append, alone.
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
await 120 "the repaired copy of big.tic" 'grep { /^big\.tic\..*\.repaired\.tmp$/ } map { s{.*/}{}r } glob "$ARGV[0]/*"' "$work"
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
    if [ -z "$copy" ]; then
      [ "$(head -c $((lines * 302)) "$work/big.tic" | sha256sum)" = "$(generate | sha256sum)" ] ||
        fail "no repaired copy beside big.tic, which is not the original either"
      expect_names big.tic
    elif [ "$(sha256sum < "$work/$copy")" != "$want" ]; then
      fail "the copy beside big.tic is not complete"
    fi ;;
esac
end
done

# An overwrite in place of 300 MB (every file under Wine) goes piece by
# piece, each piece compared with what was read there right before it is
# written. Another program (a Linux process, which Wine's share modes do
# not keep out) writes 8 bytes at OFFSET at a MOMENT: once the complete
# copy has its name (the overwrite is about to begin), or once the
# overwrite has passed 100 MB (the file holds the repaired bytes there).
# Its bytes stay wherever they land: ahead of the overwrite, which stops
# at the piece that holds them; in the part already written, in the part
# the repair would cut off, or at the end, which the last comparisons see,
# and the file is not shortened. The file is reported "fixed", "! failed
# to write file", and the repaired copy stays beside it. A write once the
# copy is named may also come before the last check ahead of the first
# byte: the file is then left exactly as that program left it, with
# nothing beside it.
#   offset      moment
overwrite_cases=(
  "250000000  named"
  "280000000  named"
  "end        named"
  "1000       passed"
  "250000000  passed"
  "280000000  passed"
  "end        passed"
)
# The bytes at offset $1, 256 of them, of the repaired file (new) or of the
# original (old).
content_at() {
  perl -e 'my ($at, $kind) = @ARGV; my ($tail, $width) = $kind eq "new" ? (244, 256) : (290, 302);
    my $first = int($at / $width); my $text = "";
    $text .= sprintf("%010d", $_ + 1) . ("a" x $tail) . "\r\n" for $first .. $first + 2;
    print substr($text, $at - $first * $width, 256)' "$1" "$2"
}
bytes_at() { perl -e 'open(my $f, "<", $ARGV[0]) or die; seek($f, $ARGV[1], 0); read($f, my $b, $ARGV[2]); print $b' "$work/big.tic" "$1" "$2"; }
new_length=$((lines * 256)) old_length=$((lines * 302))
for row in "${overwrite_cases[@]}"; do
read -r offset moment <<<"$row"
begin "overwrite of 300 MB, a write at $offset once the copy is $moment"
generate > "$work/big.tic"
want=$(expected | sha256sum)
(cd "$work" && exec $EMULATOR "$TOOL" > "$aside/report") &
runner=$!
if [ "$moment" = named ]; then
  await 120 "the repaired copy of big.tic" 'grep { /^big\.tic\..*\.repaired\.tmp$/ } map { s{.*/}{}r } glob "$ARGV[0]/*"' "$work"
else
  await 120 "the overwrite past 100 MB" 'open(my $f, "<", $ARGV[0]) or return 0; seek($f, 100000000, 0);
    read($f, my $b, 200); $b eq $ARGV[1]' "$work/big.tic" "$(content_at 100000000 new | head -c 200)"
fi
if [ "$offset" = end ]; then
  printf 'theirs\r\n' >> "$work/big.tic"
else
  perl -e 'open(my $f, "+<", $ARGV[0]) or die; seek($f, $ARGV[1], 0); print $f "theirs\r\n"' \
    "$work/big.tic" "$offset"
fi
wait "$runner"
report=$(tr -d '\r' < "$aside/report")
status=0
expect_report big.tic fixed '! failed to write file'
copy=$(entries | grep -x 'big\.tic\..*\.repaired\.tmp')
if [ "$moment" = named ] && [ -z "$copy" ]; then
  generate > "$aside/theirs"
  if [ "$offset" = end ]; then
    printf 'theirs\r\n' >> "$aside/theirs"
  else
    perl -e 'open(my $f, "+<", $ARGV[0]) or die; seek($f, $ARGV[1], 0); print $f "theirs\r\n"' \
      "$aside/theirs" "$offset"
  fi
  cmp -s "$work/big.tic" "$aside/theirs" || fail "no repaired copy beside big.tic, which is not as the other program left it"
  rm "$aside/theirs"
  expect_names big.tic
  end
  continue
fi
size=$(stat -c %s "$work/big.tic")
if [ "$offset" = end ]; then
  [ "$size" -eq $((old_length + 8)) ] || fail "big.tic is $size bytes, not $((old_length + 8))"
  [ "$(bytes_at "$old_length" 8)" = "$(printf 'theirs\r\n')" ] || fail "the appended bytes are gone"
  stop=$new_length
else
  [ "$size" -eq "$old_length" ] || fail "big.tic is $size bytes, not $old_length"
  [ "$(bytes_at "$offset" 8)" = "$(printf 'theirs\r\n')" ] || fail "the bytes written at $offset are gone"
  stop=$new_length
  [ "$offset" -lt "$new_length" ] && [ "$offset" -gt 100000000 ] && stop=$((offset / 65536 * 65536))
fi
# This run's bytes up to where it stopped, the old ones from there on.
[ "$(bytes_at $((stop - 256)) 256)" = "$(content_at $((stop - 256)) new)" ] ||
  fail "big.tic does not hold the repaired bytes up to $stop"
[ "$(bytes_at "$stop" 256)" = "$(content_at "$stop" old)" ] ||
  fail "big.tic does not hold the old bytes from $stop"
if [ -z "$copy" ] || [ "$(sha256sum < "$work/$copy")" != "$want" ]; then
  fail "no repaired copy beside big.tic"
fi
end
done

# Once the overwrite in place of 300 MB has passed 100 MB, another program
# moves the name away and puts a new file with a long line in its place,
# as log rotation does, or removes the name. The overwrite goes on to its
# end, so that the file read is whole wherever it is and no copy is left
# beside it; the name is reported as not written, and the new file under it
# is left as that program wrote it.
#   what the other program does
moved_cases=(
  'mv big.tic moved.dat && printf "%0300d\r\n" 0 > big.tic'
  'rm big.tic'
)
for action in "${moved_cases[@]}"; do
begin "overwrite of 300 MB, meanwhile: $action"
generate > "$work/big.tic"
want=$(expected | sha256sum)
(cd "$work" && exec $EMULATOR "$TOOL" > "$aside/report") &
runner=$!
await 120 "the overwrite past 100 MB" 'open(my $f, "<", $ARGV[0]) or return 0; seek($f, 100000000, 0);
  read($f, my $b, 200); $b eq $ARGV[1]' "$work/big.tic" "$(content_at 100000000 new | head -c 200)"
(cd "$work" && eval "$action")
wait "$runner"
report=$(tr -d '\r' < "$aside/report")
status=0
expect_report big.tic fixed '! failed to write file'
if [ -e "$work/moved.dat" ]; then
  [ "$(sha256sum < "$work/moved.dat")" = "$want" ] || fail "moved.dat is not completely repaired"
  expect_bytes big.tic '"0" x 300, "\r\n"'
  expect_names big.tic moved.dat
else
  [ -z "$(entries)" ] || fail "left in the directory: $(entries | tr '\n' ' ')"
fi
end
done

finish
