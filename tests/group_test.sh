#!/usr/bin/env bash
# Rewrites are committed in groups of up to 256 files: written in full, made
# durable together, then renamed into place one by one. These cases fail or
# kill a run in the middle of a group and check that every file is exactly
# as it was or completely repaired, that at most one temporary file is left
# (where the file system has no unnamed files, the named temporary files of
# two groups), and that the report says the same as a run that commits file
# by file.
# Usage: group_test.sh TOOL
set -u
. "$(dirname "$0")/lib.sh"
use_tool "$1"

# Each file old or new, and at most one temporary file beside them: an
# unnamed file gets its name just before its rename. Where the file system
# has no unnamed files, every file of the group being committed has its
# named temporary file until its rename, and so has every file of the
# window of small files written out meanwhile: two groups' worth.
expect_old_or_new() {
  local most=1 files
  perl -e 'my @known = map { my $b = join "", eval $_; die $@ if $@; $b } splice @ARGV, 0, 2;
    local $/;
    for my $name (@ARGV) {
      open(my $f, "<:raw", $name) or die "$name: $!\n";
      my $got = <$f>;
      print "$name\n" unless grep { $got eq $_ } @known;
    }' "$long" "$fixed" "$work"/f*.tic | sed "s|^$work/||" > "$aside/neither"
  [ -s "$aside/neither" ] && fail "neither old nor repaired: $(cat "$aside/neither")"
  unnamed_files || most=$((2 * $(group_files)))
  mapfile -t files < <(cd "$work" && printf '%s\n' f*.tic)
  expect_temp_files_at_most "$most" "${files[@]}"
}

# The report says of every file what became of it: "fixed" alone for a
# repaired file, "fixed" and the failure for one left as it was.
expect_report_matches_files() {
  local f name next
  for f in "$work"/f*.tic; do
    name=${f##*/}
    next=$(printf '%s\n' "$report" | grep -A2 -x "$name" | sed -n 3p)
    if cmp -s "$f" <(bytes "$fixed"); then
      [ "$next" != '! failed to write file' ] || fail "$name is repaired but reported as failed"
    else
      [ "$next" = '! failed to write file' ] || fail "$name is unchanged but not reported as failed"
    fi
  done
}

# A kill at several moments of a group of 100 files. The files are staged
# side by side on several threads, and strace counts each thread's calls:
# the kill at a write comes at the third write of whichever thread is first.
#   the kill (strace -e inject=...)                 needs
kill_cases=(
  "rename,renameat,renameat2:signal=KILL:when=1"
  "rename,renameat,renameat2:signal=KILL:when=40"
  "rename,renameat,renameat2:signal=KILL:when=80"
  "linkat:signal=KILL:when=10                       unnamed"
  "fsync:signal=KILL:when=1"
  "write:signal=KILL:when=3"
)
for row in "${kill_cases[@]}"; do
  read -r fault extra <<<"$row"
  begin "group of 100, killed at $fault"
  # shellcheck disable=SC2086  # the extra needs are words
  if needs strace $extra; then
    make_files 100
    (cd "$work" && strace -f -qq -o /dev/null -e inject="$fault" "$TOOL" > /dev/null) 2>/dev/null
    status=$?
    [ "$status" -eq 137 ] || fail "expected a kill, status $status"
    expect_old_or_new
  fi
  end
done

# The flushes of a group run side by side on threads of their own, and
# strace counts calls thread by thread: the first flush on each thread
# fails. Each file whose flush failed is reported and left as it was, every
# other one is repaired.
begin "group of 10, flushes fail"
if needs strace; then
  make_files 10
  run_with strace -f -qq -o /dev/null -e inject=fsync:error=EIO:when=1
  [ "$(printf '%s\n' "$report" | grep -c -x '! failed to write file')" -ge 1 ] ||
    fail "expected failures: $report"
  expect_report_matches_files
  [ "$(entries | wc -l)" = 10 ] || fail "left behind: $(entries | grep -v '^f[0-9]*\.tic$')"
fi
end

# One file of a group fails its naming or its rename: that file is reported
# and untouched, the others are repaired.
for row in "linkat:error=EIO:when=3 unnamed" "rename,renameat,renameat2:error=EIO:when=3"; do
  read -r fault extra <<<"$row"
  begin "group of 10, $fault"
  # shellcheck disable=SC2086  # the extra needs are words
  if needs strace $extra; then
    make_files 10
    run_with strace -f -qq -o /dev/null -e inject="$fault"
    [ "$(printf '%s\n' "$report" | grep -c -x '! failed to write file')" = 1 ] ||
      fail "expected one failure: $report"
    [ "$(for f in "$work"/f*.tic; do cmp -s "$f" <(bytes "$fixed") && echo; done | wc -l)" = 9 ] ||
      fail "expected 9 repaired files"
    expect_report_matches_files
    expect_old_or_new
    [ "$(entries | wc -l)" = 10 ] || fail "left behind: $(entries | grep -v '^f[0-9]*\.tic$')"
  fi
  end
done

# A disk that fills up in the middle of a group: each file that a rewrite
# of one file at a time could repair is repaired, once the files before it
# are committed and their old blocks freed; on a disk left with no room at
# all, each file is reported and untouched. Nothing is left either way.
for fill in none all; do
begin "disk full in the middle of a group, room left: $fill"
if needs mount; then
  export -f bytes_to
  report=$(unshare -m bash -c '
    mount -t tmpfs -o size=480k,mode=755 none "$1" && cd "$1" &&
    bytes_to "$3" $(seq -f "f%02g.tic" 1 40) &&
    if [ "$5" = all ]; then dd if=/dev/zero of=filler bs=4k 2>/dev/null; fi
    "$2"
    for f in f*.tic; do
      cmp -s "$f" <(perl -e "binmode STDOUT; print $3") ||
        cmp -s "$f" <(perl -e "binmode STDOUT; print $4") || echo "broken: $f"
    done
    ls -A | grep -v -e "^f[0-9]*\.tic\$" -e "^filler\$" | sed "s/^/left behind: /"' - "$work" "$TOOL" \
    '"a" x 300, "\r\n", ("z" x 98 . "\r\n") x 40' '"a" x 254, "\r\n", ("z" x 98 . "\r\n") x 40' "$fill")
  status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
  failed=$(printf '%s\n' "$report" | grep -c -x '! failed to write file')
  case $fill in
    none) [ "$failed" -eq 0 ] || fail "expected every file repaired, $failed failed" ;;
    all) [ "$failed" -eq 40 ] || fail "expected every file to fail, $failed failed" ;;
  esac
  printf '%s\n' "$report" | grep -e '^broken: ' -e '^left behind: ' && fail "see above"
fi
end
done

# The report of names of one file as a run of one entry after another gives
# it: the first name listed is repaired, and the others then need no repair.
repaired_once() {
  local name want first=1
  while read -r name; do
    for want in "$@"; do
      [ "$name" = "$want" ] || continue
      echo "$name"
      [ "$first" -eq 1 ] && echo fixed
      first=0
    done
  done < <(listing_order)
}

# Two names of one file in a group (hard links, or a link and its target)
# are repaired once, under the name listed first.
begin "one file under several names in a group"
bytes "$long" > "$work/a.tic"
ln "$work/a.tic" "$work/b.tic"
bytes "$long" > "$work/c.tic"
ln -s c.tic "$work/d.tic"
run_with
mapfile -t want < <(repaired_once a.tic b.tic; repaired_once c.tic d.tic)
expect_report "${want[@]}"
for f in a b c; do expect_bytes "$f.tic" "$fixed"; done
[ -L "$work/d.tic" ] || fail "d.tic is no longer a link"
expect_names a.tic b.tic c.tic d.tic
end

# A file that cannot be written under one of its names (its directory is
# append-only) but can under another: every name of it reports the same,
# what became of the file.
begin "one file under several names, one refused"
mkdir "$work/sub"
bytes "$long" > "$work/sub/f.dat"
ln -s sub/f.dat "$work/s.tic"
ln "$work/sub/f.dat" "$work/h.tic"
if needs root && chattr +a "$work/sub" 2>/dev/null; then
  run_with
  chattr -a "$work/sub"
  if cmp -s "$work/sub/f.dat" <(bytes "$fixed"); then
    mapfile -t want < <(repaired_once s.tic h.tic)
    expect_report "${want[@]}"
  else
    expect_report s.tic fixed '! failed to write file' h.tic fixed '! failed to write file'
    expect_bytes sub/f.dat "$long"
  fi
elif [ "$(id -u)" -eq 0 ]; then
  skip "needs a file system with the attribute +a (chattr)"
fi
end

# A group mixing clean files, repaired files, a read failure and a read-only
# file reports exactly what a file-by-file run reports, in the same order.
begin "mixed group, report line for line"
for i in 1 2 3; do bytes '"short\r\n"' > "$work/clean$i.tic"; done
for i in 1 2 3; do bytes "$long" > "$work/long$i.tic"; done
mkdir "$work/folder.tic"
bytes "$long" > "$work/locked.tic"
chmod 444 "$work/locked.tic"
expected=()
for name in $(listing_order); do
  expected+=("$name")
  case $name in
    folder.tic) expected+=('! failed to read file') ;;
    locked.tic) expected+=(fixed '! failed to write file') ;;
    long*) expected+=(fixed) ;;
  esac
done
run_with
expect_exact_report "${expected[@]}"
for i in 1 2 3; do expect_bytes "long$i.tic" "$fixed"; done
expect_bytes locked.tic "$long"
end

# A run starts threads for the CPUs it may run on, not for the machine's:
# under an affinity of one or two CPUs, 300 files in need of repair are
# all repaired by no more threads than the pools of that many CPUs hold
# (preparing, flushing and closing, and one reading ahead).
#   CPUs  most threads
thread_cases=(
  "0    26"
  "0,1  51"
)
for row in "${thread_cases[@]}"; do
  read -r cpus most <<<"$row"
  begin "threads on CPUs $cpus"
  if needs strace taskset; then
    if ! taskset -c "$cpus" true 2>/dev/null; then
      skip "needs CPUs $cpus"
    else
      make_files 300
      (cd "$work" && taskset -c "$cpus" strace -f -qq -o "$aside/trace" -e trace=clone,clone3 \
        "$TOOL" > /dev/null)
      started=$(grep -c CLONE_THREAD "$aside/trace")
      [ "$started" -le "$most" ] || fail "started $started threads, at most $most expected"
      for f in "$work"/f*.tic; do
        cmp -s "$f" <(bytes "$fixed") || fail "${f##*/} not repaired"
      done
    fi
  fi
  end
done

finish
