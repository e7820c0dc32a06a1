#!/usr/bin/env bash
# Runs the built tool in fresh directories and checks its report, its exit
# status and the bytes it leaves on disk.
# Usage: end_to_end_test.sh TOOL [EMULATOR...]
set -u
. "$(dirname "$0")/lib.sh"
use_tool "$@"

long='"a" x 300, "\r\n"'
on_posix() { [ -z "$EMULATOR" ]; }
as_root() { [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; }

# A directory without any .tic entry gives no report at all.
begin "nothing to do"
bytes '"a" x 300' > "$work/notes.txt"
bytes '"a" x 300' > "$work/old.tic.bak"
run
expect_empty_report
expect_bytes notes.txt '"a" x 300'
end

# A file with no line over 254 bytes is only named, and is not written:
# its bytes, inode and modification time stay as they were.
begin "clean file untouched"
bytes '"a" x 254, "\r\n\r\nlast"' > "$work/clean.tic"
touch -d '2001-02-03 04:05:06' "$work/clean.tic"
before=$(stat -c '%i %Y' "$work/clean.tic")
run
expect_report clean.tic
expect_bytes clean.tic '"a" x 254, "\r\n\r\nlast"'
[ "$(stat -c '%i %Y' "$work/clean.tic")" = "$before" ] || fail "clean.tic was written"
end

# An empty file is only named.
begin "empty file"
: > "$work/empty.tic"
run
expect_report empty.tic
end

# A file with an overlong line gets its lines cut to 254 bytes, its empty
# lines dropped and its last line ended.
begin "repaired file"
bytes '"a" x 260, "\r\n\r\nb\r\n", "c" x 256, "\r\nd"' > "$work/long.tic"
run
expect_report long.tic fixed
expect_bytes long.tic '"a" x 254, "\r\nb\r\n", "c" x 254, "\r\nd\r\n"'
expect_names long.tic
end

# A file with the repaired copy of a cut-short overwrite beside it
# may be half written: it is not read, and both stay exactly as they are,
# whatever the copy's process id; once the copy is put back, a run repairs
# as usual. Other names that only look alike are no such copy.
begin "a repaired copy beside its file"
bytes '"a" x 300, "\r\nhalf"' > "$work/x.tic"
bytes '"a" x 254, "\r\n"' > "$work/x.tic.4711-0.repaired.tmp"
bytes "$long" > "$work/y.tic"
bytes "$long" > "$work/y.tic.1-0.tmp"
bytes "$long" > "$work/z.tic"
bytes "$long" > "$work/z.tic.x-0.repaired.tmp"
run
expect_report x.tic '! failed to read file' y.tic fixed z.tic fixed
expect_bytes x.tic '"a" x 300, "\r\nhalf"'
expect_bytes x.tic.4711-0.repaired.tmp '"a" x 254, "\r\n"'
mv "$work/x.tic.4711-0.repaired.tmp" "$work/x.tic"
rm "$work/y.tic.1-0.tmp" "$work/z.tic.x-0.repaired.tmp"
bytes "$long" > "$work/x.tic"
run
expect_report x.tic fixed y.tic z.tic
expect_bytes x.tic '"a" x 254, "\r\n"'
end

# A link to a half-written file in another directory, with its complete
# repaired copy beside it there, keeps every name of that file from being
# read, hard links listed before the link included. Hard links that the
# listing puts after the link are removed, so that each left comes first;
# the link is made between them, so that some come first whether the file
# system lists names in the order they were made, the other way round
# (tmpfs) or by a hash.
begin "a copy beside a link's target, hard links listed before the link"
mkdir "$work/other" "$work/in"
half='"a" x 254, "\r\n", "b" x 300, "\r\n"'
bytes "$half" > "$work/other/b.tic"
bytes '"a" x 254, "\r\n", "b" x 254, "\r\n"' > "$work/other/b.tic.4711-0.repaired.tmp"
for i in $(seq -w 1 16); do
  ln "$work/other/b.tic" "$work/in/h$i.tic"
  [ "$i" = 08 ] && ln -s ../other/b.tic "$work/in/z.tic"
done
perl -e 'opendir my $d, $ARGV[0] or die; my $after = 0;
  for (readdir $d) { if ($_ eq "z.tic") { $after = 1 } elsif ($after && /^h\d+\.tic$/) { unlink "$ARGV[0]/$_" } }' "$work/in"
names=$(cd "$work/in" && ls h*.tic)
report=$(cd "$work/in" && $EMULATOR "$TOOL" | tr -d '\r')
status=$?
expected=()
for name in $names z.tic; do expected+=("$name" '! failed to read file'); done
expect_report "${expected[@]}"
[ "$(printf '%s\n' "$report" | head -1)" != z.tic ] || fail "the listing put no hard link before the link"
expect_bytes other/b.tic "$half"
expect_bytes other/b.tic.4711-0.repaired.tmp '"a" x 254, "\r\n", "b" x 254, "\r\n"'
end

# A repaired copy that holds exactly the bytes of its file (an overwrite in
# place that got to its end, then was cut off) is removed, and the file is
# taken as it is: beside the file, and beside a link's target. A copy that
# differs from its half-written file still keeps it from being read.
begin "a copy equal to its file, and one that differs"
mkdir "$work/other"
bytes "$fixed" > "$work/x.tic"
bytes "$fixed" > "$work/x.tic.4711-0.repaired.tmp"
bytes '"a" x 254, "\r\nhalf"' > "$work/y.tic"
bytes "$fixed" > "$work/y.tic.4711-0.repaired.tmp"
bytes "$long" > "$work/other/t.dat"
bytes "$long" > "$work/other/t.dat.12-0.repaired.tmp"
ln -s other/t.dat "$work/z.tic"
run
expect_report x.tic y.tic '! failed to read file' z.tic fixed
expect_bytes x.tic "$fixed"
expect_bytes y.tic '"a" x 254, "\r\nhalf"'
expect_bytes y.tic.4711-0.repaired.tmp "$fixed"
expect_bytes other/t.dat '"a" x 254, "\r\n"'
expect_names x.tic y.tic y.tic.4711-0.repaired.tmp z.tic other
[ "$(cd "$work/other" && echo *)" = t.dat ] || fail "left beside t.dat: $(ls "$work/other")"
end

# Two long names that share their first 200 bytes: the copy beside one,
# named with the hash of that name, refuses that name alone, and the other
# is repaired; a copy an earlier version named by the 200 bytes alone may
# belong to either, and refuses both.
begin "repaired copies of long names"
shared=$(printf 'n%.0s' $(seq 1 200))
bytes "$long" > "$work/${shared}a.tic"
bytes "$long" > "$work/${shared}b.tic"
copy=${shared:0:187}~b9d4fbc86d273aaa.4711-0.repaired.tmp
bytes '"a" x 254, "\r\n"' > "$work/$copy"
run
expect_report "${shared}a.tic" '! failed to read file' "${shared}b.tic" fixed
expect_bytes "${shared}a.tic" "$long"
expect_bytes "${shared}b.tic" '"a" x 254, "\r\n"'
rm "$work/$copy"
bytes "$long" > "$work/${shared}b.tic"
bytes '"a" x 254, "\r\n"' > "$work/$shared.4711-0.repaired.tmp"
run
expect_report "${shared}a.tic" '! failed to read file' "${shared}b.tic" '! failed to read file'
expect_bytes "${shared}a.tic" "$long"
expect_bytes "${shared}b.tic" "$long"
expect_names "${shared}a.tic" "${shared}b.tic" "$shared.4711-0.repaired.tmp"
end

# Report lines end the platform's way: CR LF on Windows, LF elsewhere.
begin "line ends of the report"
bytes "$long" > "$work/one.tic"
if on_posix; then eol='\n'; else eol='\r\n'; fi
(cd "$work" && $EMULATOR "$TOOL") | cmp -s - <(printf 'one.tic%bfixed%b' "$eol" "$eol") ||
  fail "the report's bytes are not one.tic and fixed, each ended by $eol"
end

# Names ending in .tic in any letter case are visited; longer endings are not.
begin "letter case of the ending"
bytes_to "$long" "$work"/{UP.TIC,Mixed.Tic,low.tic,a.ticket,b.tic.txt}
run
expect_report UP.TIC fixed Mixed.Tic fixed low.tic fixed
expect_bytes a.ticket "$long"
expect_bytes b.tic.txt "$long"
end

# A matching directory and an unreadable file are reported, and the files
# after them are still repaired. Root reads any file, so the run is made as
# another user where that is possible; Wine would need a prefix of its own.
begin "read failures do not stop the run"
mkdir "$work/folder.tic"
bytes "$long" > "$work/next.tic"
if on_posix && [ "$(id -u)" -ne 0 ]; then
  bytes "$long" > "$work/secret.tic"
  chmod 000 "$work/secret.tic"
  run
elif on_posix && as_root; then
  bytes "$long" > "$work/secret.tic"
  chmod 000 "$work/secret.tic"
  chmod 777 "$work"
  chown 65534:65534 "$work/next.tic"
  report=$(cd "$work" && setpriv --reuid=65534 --regid=65534 --clear-groups "$TOOL")
  status=$?
else
  skip "needs an unreadable file (a POSIX build, run by a user or by root with setpriv); only the directory is checked"
  run
fi
if [ -e "$work/secret.tic" ]; then
  expect_report folder.tic '! failed to read file' secret.tic '! failed to read file' next.tic fixed
else
  expect_report folder.tic '! failed to read file' next.tic fixed
fi
expect_bytes next.tic '"a" x 254, "\r\n"'
end

# A read-only file with an overlong line is reported as not written and
# keeps its content.
begin "read-only file"
bytes "$long" > "$work/locked.tic"
chmod 444 "$work/locked.tic"
run
expect_report locked.tic fixed '! failed to write file'
expect_bytes locked.tic "$long"
expect_names locked.tic
end

# Arguments change nothing: the current directory is always processed whole.
begin "arguments are ignored"
bytes "$long" > "$work/one.tic"
bytes '"short\r\n"' > "$work/two.tic"
run --help -x other.tic /
expect_report one.tic fixed two.tic
expect_bytes one.tic '"a" x 254, "\r\n"'
end

# Each entry starts afresh: a failed read or a repair leaves nothing behind
# for the entries that follow.
begin "entries are independent"
bytes_to '"x" x 40, "\r\n"' "$work"/clean{1..6}.tic
mkdir "$work/bad.tic"
bytes "$long" > "$work/cut.tic"
run
expect_report bad.tic '! failed to read file' cut.tic fixed \
  clean1.tic clean2.tic clean3.tic clean4.tic clean5.tic clean6.tic
for i in 1 2 3 4 5 6; do expect_bytes "clean$i.tic" '"x" x 40, "\r\n"'; done
end

if on_posix; then
  # A FIFO is reported as unreadable without the run ever waiting on it.
  begin "fifo"
  mkfifo "$work/pipe.tic"
  bytes "$long" > "$work/after.tic"
  report=$(cd "$work" && timeout 20 "$TOOL")
  status=$?
  expect_report pipe.tic '! failed to read file' after.tic fixed
  end

  # A FIFO is never opened: a writer waiting on it stays waiting, with its
  # data, instead of being released into a reader that drops it.
  begin "fifo with a waiting writer"
  mkfifo "$work/queue.tic"
  (echo "data" > "$work/queue.tic") &
  writer=$!
  if await_blocked_open "$writer"; then
    run
    expect_report queue.tic '! failed to read file'
    kill -0 "$writer" 2>/dev/null || fail "the writer was released"
  fi
  [ "$(timeout 5 cat "$work/queue.tic")" = data ] || fail "the writer's data is gone"
  wait "$writer"
  end

  # A control byte in a name shows as '?', so that no name can pose as
  # report lines of its own; the file is still repaired under its own name.
  begin "name with a line feed"
  name=$'good.tic\nfixed\n! failed to write file\nreal.tic'
  bytes "$long" > "$work/$name"
  run
  expect_exact_report 'good.tic?fixed?! failed to write file?real.tic' fixed
  expect_bytes "$name" '"a" x 254, "\r\n"'
  end

  # Names are reported as the bytes the directory holds.
  begin "names with spaces and high bytes"
  name=$'caf\xc3\xa9 \xff notes.tic'
  bytes "$long" > "$work/$name"
  run
  expect_report "$name" fixed
  expect_bytes "$name" '"a" x 254, "\r\n"'
  end

  # With standard output closed, or a pipe whose reader has gone, every
  # file is still repaired, no report lands in a file, and the status is 0.
  begin "standard output closed or broken"
  bytes_to "$long" "$work"/f{1..5}.tic
  (cd "$work" && "$TOOL" >&-)
  status=$?
  [ "$status" -eq 0 ] || fail "status $status with standard output closed"
  for i in 1 2 3 4 5; do expect_bytes "f$i.tic" '"a" x 254, "\r\n"'; done
  bytes_to "$long" "$work"/f{1..5}.tic
  # The reader exits at once; the report is written when the run ends.
  (cd "$work" && "$TOOL" | :; exit "${PIPESTATUS[0]}")
  status=$?
  [ "$status" -eq 0 ] || fail "status $status with a broken pipe"
  for i in 1 2 3 4 5; do expect_bytes "f$i.tic" '"a" x 254, "\r\n"'; done
  expect_names f1.tic f2.tic f3.tic f4.tic f5.tic
  end
fi

# --- The recipes for scripts ---------------------------------------------------
# Every recipe for reading the report that the README, the safety notes and
# the manual page give, run as written on a report with every kind of
# entry, prints the right answer: the failures with their names, the number
# of files repaired, or the names of the files repaired. The safety notes
# and the manual page give a recipe for each; the README, the first.
source_tree=$(realpath "$(dirname "$0")/..")

# The recipes of FILE, one a line: the indented lines of a Markdown file
# that start with `ticfix |`, the manual page's lines of literal displays
# that start with `$ ticfix |`.
recipes_of() {
  case $1 in
    *.md) sed -n 's/^    \(ticfix | .*\)$/\1/p' "$source_tree/$1" ;;
    *.1.in) awk '/^\.Bd -literal/ { shown = 1; next } /^\.Ed/ { shown = 0 }
                 shown && sub(/^\$ /, "") && /^ticfix \|/' "$source_tree/$1" ;;
  esac
}

# The entries: clean, repaired, each failure, a name with a control byte,
# and one file under three names (two hard links and a symbolic link),
# which is repaired once, under the first of its names that is listed.
make_report_entries() {
  bytes '"short\r\n"' > "$work/clean.tic"
  bytes "$long" > "$work/long.tic"
  mkdir "$work/folder.tic"
  bytes "$long" > "$work/locked.tic"
  chmod 444 "$work/locked.tic"
  bytes "$long" > "$work/"$'bell\a.tic'
  bytes "$long" > "$work/one.tic"
  ln "$work/one.tic" "$work/two.tic"
  ln -s one.tic "$work/three.tic"
}

# The three answers for the entries in $work, from the order in which the
# directory lists them: $want_failures, $want_count, $want_names.
expected_answers() {
  local name shown linked=
  want_failures='' want_names='' want_count=0
  while IFS= read -r name; do
    shown=$(printf '%s' "$name" | tr '\001-\037\177' '?')
    case $name in
      folder.tic) want_failures+="$shown: ! failed to read file"$'\n' ;;
      locked.tic) want_failures+="$shown: ! failed to write file"$'\n' ;;
      one.tic | two.tic | three.tic) [ -n "$linked" ] && continue; linked=1 ;&
      long.tic | bell*) want_names+="$shown"$'\n'; want_count=$((want_count + 1)) ;;
    esac
  done < <(listing_order)
}

if on_posix; then
  for file in README.md doc/safety.md doc/ticfix.1.in; do
    mapfile -t recipes < <(recipes_of "$file")
    answered=
    for recipe in "${recipes[@]}"; do
      begin "$file: $recipe"
      make_report_entries
      expected_answers
      # shellcheck disable=SC2317 # ticfix is called by the recipe
      got=$(cd "$work" && ticfix() { "$TOOL" "$@"; } && eval "$recipe"; echo .)
      got=${got%.}
      case $got in
        "$want_failures") answered+=" failures" ;;
        "$want_count"$'\n') answered+=" count" ;;
        "$want_names") answered+=" names" ;;
        *) fail "it printed:
$got
where the failures are:
$want_failures
the number of files repaired is $want_count, and their names are:
$want_names" ;;
      esac
      end
    done
    begin "$file: a recipe for each answer"
    answers="failures count names"
    [ "$file" != README.md ] || answers=failures
    for answer in $answers; do
      [[ $answered == *" $answer"* ]] || fail "no recipe gives the $answer"
    done
    end
  done
else
  begin "recipes for reading the report"
  skip "needs a POSIX build: the recipes read a report of LF lines"
  end
fi

finish
