#!/usr/bin/env bash
# Holds the tool between reading a file and putting the repaired copy in its
# place (strace delays its flush to disk), lets another program act on the
# file meanwhile, and checks that what the other program did is never undone:
# the tool reports the file as not written, removes its copy, and leaves the
# file as the other program left it. Also runs two tools at once on one file.
# Usage: concurrency_test.sh TOOL
set -u
. "$(dirname "$0")/lib.sh"
use_tool "$1"

# run_held ACTION: runs the tool with its first flush (or the $hold_when-th
# of its thread) held, and runs ACTION (a shell command, in $work) while it
# is held there, that is, after the tool has read the file and written its
# new copy, and before the copy takes the file's place.
run_held() {
  if hold fsync,fdatasync "${hold_when:-1}"; then
    (cd "$work" && eval "$1")
    held_check "$1"
  fi
  held_end
}

# A change of the mode, the ACL or the owner alone changes neither the
# content nor the modification time of the file, only its change time.
#   what the other program does       needs  the file it leaves, as bytes
#                                            | what shows the change | its value
held_cases=(
  'printf "more\r\n" >> x.tic||'"$long"', "more\r\n"||'
  'printf "other\r\n" > new && mv new x.tic||"other\r\n"||'
  'rm x.tic && ln -s elsewhere/t.dat x.tic||'"$long"'||'
  'rm x.tic||||'
  'chmod 600 x.tic||'"$long"'|stat -c %a x.tic|600'
  'setfacl -m u:nobody:r x.tic|acl|'"$long"'|getfacl -c x.tic|user::rw-
user:nobody:r--
group::r--
mask::r--
other::r--'
  'chown 1234:4321 x.tic|root|'"$long"'|stat -c %u:%g x.tic|1234:4321'
)
for row in "${held_cases[@]}"; do
  IFS='|' read -r -d '' action extra left query want <<<"$row"
  want=${want%$'\n'}
  begin "meanwhile: $action"
  # shellcheck disable=SC2086  # the extra needs are words
  if needs strace $extra; then
    bytes "$long" > "$work/x.tic"
    chmod 644 "$work/x.tic"
    mkdir "$work/elsewhere"
    bytes "$long" > "$work/elsewhere/t.dat"
    run_held "$action"
    expect_report x.tic fixed '! failed to write file'
    if [ -n "$left" ]; then
      expect_bytes x.tic "$left"
      case $action in *"ln -s"*) [ -L "$work/x.tic" ] || fail "x.tic is no longer a link" ;; esac
      expect_names x.tic elsewhere
    else
      expect_names elsewhere
    fi
    if [ -n "$query" ]; then
      got=$(cd "$work" && eval "$query")
      [ "$got" = "$want" ] || fail "$query gives:
$got
expected:
$want"
    fi
    expect_bytes elsewhere/t.dat "$long"
  fi
  end
done

# holder_writes AT: the holder started by a case (coproc holder) writes
# "theirs" at AT (start or end) of the file it holds, then lets it go and ends.
holder_writes() {
  local input holding
  echo "$1 theirs" >&"${holder[1]}"
  if ! read -r -t 60 said <&"${holder[0]}" || [ "$said" != wrote ]; then
    fail "the holder did not write"
  fi
  # shellcheck disable=SC2154  # holder_PID is set by coproc
  input=${holder[1]} holding=$holder_PID
  exec {input}>&-
  wait "$holding"
}

# Another program that holds the file for writing (file_holder: open for
# writing, or a shared writable map whose descriptor it has closed), from
# before the run or from a moment between the read and the commit (the
# run's flush held), keeps every byte it writes once the run is done: the
# file is reported as not written, is left exactly as it was, and its
# writes land in it, not in an old file that a rename took the name from.
# The open made meanwhile waits for the run to give the file up; how long
# is shown, not checked. A hard-linked file, overwritten in place, is left
# to a writer that opened it after the stage as well.
#   how it holds the file   from        where it writes afterwards   path
holder_cases=(
  "open                     before      end                          rename"
  "map                      before      0                            rename"
  "open                     meanwhile   end                          rename"
  "open                     meanwhile   end                          in_place"
)
HOLDER=${HOLDER:-$BUILD_DIR/file_holder}
for row in "${holder_cases[@]}"; do
  read -r how from at path <<<"$row"
  begin "held for writing by another program: $how, $from, $path"
  if [ ! -x "$HOLDER" ]; then
    skip "needs the file_holder helper beside the tool (or HOLDER=)"
  elif [ "$from" = before ] || needs strace; then
    bytes "$long" > "$work/x.tic"
    [ "$path" = in_place ] && ln "$work/x.tic" "$work/other.dat"
    hold_holder() {
      local start=$EPOCHREALTIME
      coproc holder { cd "$work" && exec "$HOLDER" "$how" x.tic; }
      if read -r -t 60 said <&"${holder[0]}" && [ "$said" = held ]; then
        echo "INFO [$case_name]: the holder's $how took $(((${EPOCHREALTIME/./} - ${start/./}) / 1000)) ms"
      else
        fail "the holder never held x.tic"
      fi
    }
    if [ "$from" = before ]; then
      hold_holder
      run_with timeout 20
    else
      if hold fsync,fdatasync 1; then
        hold_holder
        held_check "the holder's $how"
      fi
      held_end
    fi
    expect_report x.tic fixed '! failed to write file'
    if [ "$path" = in_place ]; then expect_names x.tic other.dat; else expect_names x.tic; fi
    holder_writes "$at"
    case $at in
      end) expect_bytes x.tic "$long"', "theirs\r\n"' ;;
      *) expect_bytes x.tic '"theirs\r\n", substr(join("", '"$long"'), 8)' ;;
    esac
  fi
  end
done

# The notice of a broken lease comes as a plain SIGIO where the system can
# queue no more signals of the user's (RLIMIT_SIGPENDING of 0, given to the
# run while its flush is held): it is taken as a lease break, not as a
# stop. Another program then opens the file for writing: its open goes through, the run
# goes on to the second file, and the file opened is reported as not
# written and keeps the other program's write.
begin "held for writing meanwhile, the lease break as a plain SIGIO"
if [ ! -x "$HOLDER" ]; then
  skip "needs the file_holder helper beside the tool (or HOLDER=)"
elif needs strace prlimit; then
  bytes "$long" > "$work/x.tic"
  bytes "$long" > "$work/y.tic"
  if hold fsync,fdatasync 1; then
    prlimit --pid "$(process_of "$held")" --sigpending=0
    coproc holder { cd "$work" && exec "$HOLDER" open x.tic; }
    if ! read -r -t 60 said <&"${holder[0]}" || [ "$said" != held ]; then
      fail "the holder never held x.tic"
    fi
    held_check "the holder's open"
  fi
  held_end
  if [ -n "${holder_PID:-}" ]; then
    holder_writes end
  fi
  case $(listing_order | head -n 1) in
    x.tic) expect_report x.tic fixed '! failed to write file' y.tic fixed ;;
    *) expect_report y.tic fixed x.tic fixed '! failed to write file' ;;
  esac
  expect_bytes x.tic "$long"', "theirs\r\n"'
  expect_bytes y.tic "$fixed"
fi
end

# Another program holds the file locked through a descriptor open for
# reading only (file_holder: flock(LOCK_EX), or a POSIX read lock over the
# whole file), from before the run or from a moment between the read and
# the commit (the run's flush held): whether the file would be renamed or,
# hard-linked, overwritten in place, it is reported as not written and left
# exactly as it was, under its own inode.
#   lock        path       from
lock_cases=(
  "flock        rename     before"
  "readlock     rename     before"
  "flock        rename     meanwhile"
  "readlock     in_place   meanwhile"
)
for row in "${lock_cases[@]}"; do
  read -r how path from <<<"$row"
  begin "locked by another program: $how, $path, $from"
  if [ ! -x "$HOLDER" ]; then
    skip "needs the file_holder helper beside the tool (or HOLDER=)"
  elif [ "$from" = before ] || needs strace; then
    bytes "$long" > "$work/x.tic"
    [ "$path" = in_place ] && ln "$work/x.tic" "$work/other.dat"
    before=$(stat -c %i "$work/x.tic")
    lock_holder() {
      coproc locker { cd "$work" && exec "$HOLDER" "$how" x.tic; }
      if ! read -r -t 60 said <&"${locker[0]}" || [ "$said" != held ]; then
        fail "the holder never locked x.tic"
      fi
    }
    if [ "$from" = before ]; then
      lock_holder
      run_with timeout 20
    else
      if hold fsync,fdatasync 1; then
        lock_holder
        held_check "the holder's $how"
      fi
      held_end
    fi
    # shellcheck disable=SC2154  # locker_PID is set by coproc
    input=${locker[1]} holding=$locker_PID
    exec {input}>&-
    wait "$holding"
    expect_report x.tic fixed '! failed to write file'
    expect_bytes x.tic "$long"
    [ "$(stat -c %i "$work/x.tic")" = "$before" ] || fail "x.tic is another file now"
    if [ "$path" = in_place ]; then expect_names x.tic other.dat; else expect_names x.tic; fi
  fi
  end
done

# A hard-linked file is overwritten in place; held at the flush of its
# directory, the last step before the overwrite, it still finds an append
# made meanwhile and leaves the file to it.
begin "meanwhile, in place: an append"
if needs strace; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/other.dat"
  hold_when=2 run_held 'printf "more\r\n" >> x.tic'
  expect_report x.tic fixed '! failed to write file'
  expect_bytes x.tic "$long"', "more\r\n"'
  expect_names x.tic other.dat
fi
end

# A hard-linked file of 604,000 bytes (ten pieces of 64 KiB; its repair,
# 512,000 bytes, eight) is overwritten in place piece by piece, each piece
# compared with what was read there right before it is written. Held at
# the overwrite's write of piece MOMENT - 1 (strace delays that pwrite),
# another program writes 8 bytes at OFFSET: into a piece already written,
# ahead of the overwrite, into the part the repair cuts off, or at the
# end. Its bytes stay wherever they land: the overwrite stops before the
# piece that holds them, or the file is not shortened; the file is
# reported "fixed", "! failed to write file", and the repaired copy stays
# beside it. The piece being written at that moment was compared right
# before: a write there is the one that is not seen, and no row makes it.
#   offset   moment
overwrite_cases=(
  "100       3"
  "400000    3"
  "550000    3"
  "end       3"
  "100       7"
  "200000    7"
  "460000    7"
  "600000    7"
  "end       7"
)
old_bytes='(("a" x 300 . "\r\n") x 2000)'
new_bytes='(("a" x 254 . "\r\n") x 2000)'
for row in "${overwrite_cases[@]}"; do
  read -r offset moment <<<"$row"
  begin "in place, another program writes at $offset, held at piece $((moment - 1))"
  if needs strace; then
    bytes "$old_bytes" > "$work/x.tic"
    ln "$work/x.tic" "$work/other.dat"
    if hold pwrite64 "$moment"; then
      if [ "$offset" = end ]; then
        printf 'theirs\r\n' >> "$work/x.tic"
      else
        perl -e 'open(my $f, "+<", $ARGV[0]) or die; seek($f, $ARGV[1], 0); print $f "theirs\r\n"' \
          "$work/x.tic" "$offset"
      fi
      held_check "the write at $offset"
    fi
    held_end
    expect_report x.tic fixed '! failed to write file'
    # Written up to the piece that holds the other program's bytes, when
    # the overwrite had not come to it; else completely, and not shortened.
    expect_bytes x.tic 'do { my ($old, $new, $at, $moment) = (join("", '"$old_bytes"'),
        join("", '"$new_bytes"'), "'"$offset"'", '"$moment"');
      my $stop = ($at ne "end" && $at >= $moment * 65536 && $at < length $new)
        ? int($at / 65536) * 65536 : length $new;
      my $file = substr($new, 0, $stop) . substr($old, $stop);
      if ($at eq "end") { $file .= "theirs\r\n" } else { substr($file, $at, 8) = "theirs\r\n" }
      $file }'
    copy=$(entries | grep -x 'x\.tic\..*\.repaired\.tmp')
    if [ -n "$copy" ]; then expect_bytes "$copy" "$new_bytes"; else fail "no repaired copy beside x.tic"; fi
    [ "$(entries | wc -l)" -eq 3 ] || fail "left beside x.tic: $(entries | tr '\n' ' ')"
  fi
  end
done

# A hard-linked file of 150 MB is being overwritten in place (held at the
# write of its 200th piece) when another program moves its name away and
# puts a new file with a long line in its place, as log rotation does, or
# removes the name. The overwrite goes on to its end, so that the file read
# is whole under every name it still has and no copy is left beside it;
# the name is reported as not written, and the new file under it is left
# as that program wrote it.
#   what the other program does
moved_cases=(
  'mv big.tic moved.dat && printf "%0300d\r\n" 0 > big.tic'
  'rm big.tic'
)
for action in "${moved_cases[@]}"; do
  begin "in place, meanwhile: $action"
  if needs strace; then
    perl -e 'binmode STDOUT; print map { sprintf("%08d", $_) . ("m" x 292) . "\r\n" } 1 .. 500000' \
      > "$work/big.tic"
    ln "$work/big.tic" "$work/other.dat"
    if hold pwrite64 200; then
      (cd "$work" && eval "$action")
      held_check "$action"
    fi
    held_end
    expect_report big.tic fixed '! failed to write file'
    repaired='map { sprintf("%08d", $_) . ("m" x 246) . "\r\n" } 1 .. 500000'
    cmp -s "$work/other.dat" <(bytes "$repaired") || fail "other.dat is not the repaired file"
    if [ -e "$work/moved.dat" ]; then
      [ "$work/moved.dat" -ef "$work/other.dat" ] || fail "moved.dat is another file"
      expect_bytes big.tic '"0" x 300, "\r\n"'
      expect_names big.tic moved.dat other.dat
    else
      expect_names other.dat
    fi
  fi
  end
done

# A hard-linked file whose first line is one byte too long and whose last
# line lacks its CR LF grows by a byte when it is repaired. Held at the write of its last piece (of four),
# another program appends to it: the overwrite finds bytes beyond the old
# end and stops before the last piece, which keeps the append whole; the
# repaired copy stays beside the half-written file.
begin "in place, a file that grows, another program appends before its last piece"
if needs strace; then
  grown_old='"a" x 255, "\r\n", (map { sprintf("%08d", $_) . ("g" x 40) . "\r\n" } 1 .. 4000), "last"'
  grown_new='"a" x 254, "\r\n", (map { sprintf("%08d", $_) . ("g" x 40) . "\r\n" } 1 .. 4000), "last\r\n"'
  bytes "$grown_old" > "$work/x.tic"
  ln "$work/x.tic" "$work/other.dat"
  if hold pwrite64 3; then
    printf 'more\r\n' >> "$work/x.tic"
    held_check "the append"
  fi
  held_end
  expect_report x.tic fixed '! failed to write file'
  expect_bytes x.tic 'substr(join("", '"$grown_new"'), 0, 3 * 65536),
    substr(join("", '"$grown_old"'), 3 * 65536), "more\r\n"'
  copy=$(entries | grep -x 'x\.tic\..*\.repaired\.tmp')
  if [ -n "$copy" ]; then expect_bytes "$copy" "$grown_new"; else fail "no repaired copy beside x.tic"; fi
  [ "$(entries | wc -l)" -eq 3 ] || fail "left beside x.tic: $(entries | tr '\n' ' ')"
fi
end

# Root runs in a directory of another user, who repoints the link there at
# a file of root while root's flush is held: the write still goes to the
# file that was read, and root's file is untouched.
begin "link repointed while root writes"
if needs root strace; then
  chown 65534:65534 "$work"
  bytes "$long" > "$aside/victim.dat"
  bytes "$long" > "$work/mine.dat"
  chown 65534:65534 "$work/mine.dat"
  "${nobody[@]}" ln -s mine.dat "$work/x.tic"
  run_held "${nobody[*]} ln -sfn $aside/victim.dat x.tic"
  expect_report x.tic fixed
  cmp -s "$aside/victim.dat" <(bytes "$long") || fail "root's file was written"
  expect_bytes mine.dat "$fixed"
fi
end

# While the first of two runs holds a hard-linked file locked for its
# overwrite in place (held once it has the lock, at the naming of its
# repaired copy: a link of the unnamed file, or a rename of a named one), a
# second run finds the file locked and leaves it to the first, at once; the
# first repairs it, every line once, and nothing is left beside it.
begin "second run while the first overwrites in place"
if needs strace; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/other.dat"
  if hold linkat,rename,renameat,renameat2 1; then
    second=$(cd "$work" && timeout 20 "$TOOL")
    held_check "the second run"
  fi
  held_end
  expect_report x.tic fixed
  [ "$second" = $'x.tic\nfixed\n! failed to write file' ] || fail "the second run reported: $second"
  expect_bytes x.tic "$fixed"
  expect_names x.tic other.dat
fi
end

# Two runs at once over one hard-linked file of 90 MB: it is overwritten in
# place under a lock, so it ends completely repaired, every line once. Each
# try fails unless both runs were seen running at one moment.
begin "two runs at once on a hard-linked file"
perl -e 'binmode STDOUT; print map { sprintf("%08d", $_) . ("h" x 292) . "\r\n" } 1 .. 300000' \
  > "$work/x.tic"
ln "$work/x.tic" "$work/other.dat"
for try in 1 2 3; do
  cp "$work/x.tic" "$aside/original"
  (cd "$work" && exec "$TOOL" > "$aside/r1") &
  first=$!
  (cd "$work" && exec "$TOOL" > "$aside/r2") &
  second=$!
  await 60 "try $try: both runs at once" '
    for my $pid (@ARGV[0, 1]) {
      open(my $s, "<", "/proc/$pid/stat") && <$s> !~ /^\d+ \(.*\) Z/s
        or die "process $pid ended before the other was running\n";
      return 0 unless (readlink "/proc/$pid/exe" // "") eq $ARGV[2];
    }
    1' "$first" "$second" "$TOOL"
  wait "$first" "$second"
  cmp -s "$work/x.tic" <(perl -e 'binmode STDOUT;
      print map { sprintf("%08d", $_) . ("h" x 246) . "\r\n" } 1 .. 300000') ||
    fail "try $try: x.tic is not exactly the repaired file"
  [ "$(stat -c %h "$work/x.tic")" = 2 ] || fail "try $try: the hard link was broken"
  expect_names x.tic other.dat
  # Back to the original content for the next try, keeping both names.
  cat "$aside/original" > "$work/x.tic"
done
end

finish
