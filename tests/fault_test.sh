#!/usr/bin/env bash
# Sets up one fault at a time around a file that needs repair, runs the built
# tool, and checks that the file ends either exactly as it was or completely
# repaired, that the report says which, and that nothing is left behind.
# A case that needs what this machine lacks (root, mounts, strace) is
# reported as skipped; every other case runs.
# Usage: fault_test.sh TOOL
set -u
. "$(dirname "$0")/lib.sh"
use_tool "$1"

# A failure to write leaves the file as it was: same bytes, same inode,
# nothing beside it.
expect_untouched() {
  expect_report "$1" fixed '! failed to write file'
  expect_bytes "$1" "$long"
  expect_identity "$1" "$2"
}

# --- Faults injected into system calls -------------------------------------
# A file is read by preadv2 (what is cached) and read (the rest, the end).
# A write that fails for want of space is tried once more, after what the
# group holds is committed; only a second failure costs the repair.
# The rewrite's calls in order: the temporary file is created unnamed
# (openat), written, flushed (fsync), named (linkat) and renamed over the
# file; then the directory is flushed (the second fsync). Where the file
# system has no unnamed files, the temporary file is named at its creation
# and there is no linkat to fail.
#   fault (strace -e inject=...)                    what the file ends as  needs
inject_cases=(
  "read:error=EIO:when=1                             unread"
  "preadv2,read:error=EIO                            unread"
  "write:error=EIO:when=1                            failed"
  "write:error=ENOSPC:when=1                         repaired"
  "write:error=ENOSPC:when=1..2                      failed"
  "fsync:error=EIO:when=1                            failed"
  "fchmod:error=EIO:when=1                           failed"
  "linkat:error=EIO:when=1                           failed           unnamed"
  "rename,renameat,renameat2:error=EXDEV             failed"
  "rename,renameat,renameat2:error=EBUSY             failed"
  "fsync:error=EIO:when=2                            repaired"
  "write:signal=KILL:when=1                          killed"
  "fsync:signal=KILL:when=1                          killed"
  "linkat:signal=KILL:when=1                         killed           unnamed"
  "rename,renameat,renameat2:signal=KILL:when=1      killed"
  "fsync:signal=KILL:when=2                          repaired-killed"
)
for row in "${inject_cases[@]}"; do
  read -r fault outcome extra <<<"$row"
  begin "inject $fault"
  # shellcheck disable=SC2086  # the extra needs are words
  if needs strace $extra; then
    bytes "$long" > "$work/x.tic"
    was=$(identity x.tic)
    run_with strace -f -qq -o "$aside/trace" -e trace="${fault%%:*}" -e inject="$fault"
    # A repaired file would be repaired without the fault as well.
    case $fault in
      *:error=*) grep -q '(INJECTED)$' "$aside/trace" || fail "the fault was never injected" ;;
    esac
    case $outcome in
      unread)
        expect_report x.tic '! failed to read file'
        expect_bytes x.tic "$long"
        expect_identity x.tic "$was"
        expect_names x.tic ;;
      failed)
        expect_untouched x.tic "$was"
        expect_names x.tic ;;
      repaired)
        # The rename has happened: the file is repaired and said to be.
        expect_report x.tic fixed
        expect_bytes x.tic "$fixed"
        expect_names x.tic ;;
      killed)
        [ "$status" -eq 137 ] || fail "expected a kill, status $status"
        expect_bytes x.tic "$long"
        expect_identity x.tic "$was"
        expect_temp_files_at_most 1 x.tic ;;
      repaired-killed)
        [ "$status" -eq 137 ] || fail "expected a kill, status $status"
        expect_bytes x.tic "$fixed"
        expect_names x.tic ;;
    esac
  fi
  end
done

# The second of two files fails to be written; the first is repaired.
begin "second write fails"
if needs strace; then
  bytes "$long" > "$work/a.tic"
  bytes "$long" > "$work/b.tic"
  run_with strace -f -qq -o /dev/null -e inject=write:error=EIO:when=2
  [ "$(printf '%s\n' "$report" | grep -c '^! failed to write file$')" = 1 ] ||
    fail "expected one failed write: $report"
  [ "$(cat "$work/a.tic" "$work/b.tic" | cmp -s - <(bytes "$fixed, $long") ||
       cat "$work/b.tic" "$work/a.tic" | cmp -s - <(bytes "$fixed, $long"); echo $?)" = 0 ] ||
    fail "expected one file repaired and one untouched"
  expect_names a.tic b.tic
fi
end

# A run killed after it wrote files has already reported every one of them:
# the report goes to a file, and the kill comes at the rename of the second
# group, after the first group has been committed.
begin "killed run keeps its report"
if needs strace; then
  group=$(group_files)
  bytes_to "$long" $(seq -f "$work/f%03g.tic" 1 300)
  (cd "$work" && strace -f -qq -o /dev/null -e inject=rename,renameat,renameat2:signal=KILL:when=$((group + 1)) \
    "$TOOL" > "$aside/report") 2>/dev/null
  bytes "$fixed" > "$aside/fixed"
  repaired=$(cd "$work" && for f in f*.tic; do cmp -s "$f" "$aside/fixed" && echo "$f"; done |
             LC_ALL=C sort)
  reported=$(grep -B1 -x fixed "$aside/report" | grep -v -x -e fixed -e -- | LC_ALL=C sort)
  [ "$(echo "$repaired" | wc -l)" -eq "$group" ] || fail "expected $group repaired files: $repaired"
  [ "$repaired" = "$reported" ] || fail "repaired: $repaired
reported as fixed: $reported"
fi
end

# --- A full disk, file size and memory limits ------------------------------
# A tmpfs of 64 KiB holds the 48 KiB file but not a second copy of it.
begin "disk full"
if needs mount; then
  bytes '"a" x 300, "\r\n", ("z" x 98 . "\r\n") x 480' > "$work/x.tic"
  report=$(unshare -m bash -c '
    set -e
    mkdir "$1/mnt"; mount -t tmpfs -o size=64k,mode=755 none "$1/mnt"
    cp "$1/x.tic" "$1/mnt/x.tic"; cd "$1/mnt"
    "$2"; status=$?
    cmp -s x.tic ../x.tic || echo "x.tic changed"
    ls -A | grep -vx x.tic | sed "s/^/left behind: /"
    exit $status' - "$work" "$TOOL")
  status=$?
  expect_report x.tic fixed '! failed to write file'
fi
end

# Over the file size limit a write fails instead of killing the run.
begin "file size limit"
bytes "$long" > "$work/x.tic"
was=$(identity x.tic)
run_with prlimit --fsize=300
expect_untouched x.tic "$was"
expect_names x.tic
end

# With memory for one copy of a file but not for two, the lines are rebuilt
# within the one block: the file is repaired, not passed over as clean.
begin "memory for one copy only"
if needs plain; then
  perl -e 'binmode STDOUT; print((("m" x 298) . "\r\n") x 200000)' > "$work/x.tic"
  run_with prlimit --as=$((100 << 20))
  expect_report x.tic fixed
  cmp -s "$work/x.tic" <(perl -e 'binmode STDOUT; print((("m" x 254) . "\r\n") x 200000)') ||
    fail "x.tic is not completely repaired"
fi
end

# A listing too long for the memory at hand ends the run quietly with what
# could be listed, or nothing, never with a crash or a message.
begin "listing under a memory limit"
if needs plain; then
  (cd "$work" && perl -e 'for (1 .. 20000) {
    open(my $f, ">", sprintf("%0200d.tic", $_)) or die "$!\n" }')
  report=$(cd "$work" && prlimit --as=$((6 << 20)) "$TOOL" 2> "$aside/stderr")
  status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
  [ -s "$aside/stderr" ] && fail "standard error: $(head -c 300 "$aside/stderr")"
  [ "$(printf '%s\n' "$report" | grep -cvx '0*[0-9]*\.tic')" -le 1 ] || fail "unexpected report lines"
fi
end

# --- The report's own output ----------------------------------------------
# The report may end early, never lie: after its output fails it ends at its
# last whole line, says so once on standard error, and the run goes on
# repairing. The names are long, so that the report takes several writes.
# Makes $2 files with a line to cut and $1 clean ones; the report the run
# would write in full goes to $aside/full, in listing order.
make_report_files() {
  (cd "$work" && perl -e 'my ($clean, $long, $bytes) = @ARGV; $bytes = join "", eval $bytes;
    for (1 .. $clean) { open(my $f, ">", sprintf("clean-entry-with-a-long-name-%04d.tic", $_)) or die }
    for (1 .. $long) {
      open(my $f, ">:raw", sprintf("entry-to-repair-with-a-long-name-%04d.tic", $_)) or die;
      print $f $bytes }' "$1" "$2" "$long")
  listing_order | awk '{ print } /^entry-to-repair/ { print "fixed" }' > "$aside/full"
}
# The report $1 is the full one up to a whole line, and every file needing
# repair is repaired, nothing beside the files.
expect_true_report() {
  local lines
  lines=$(wc -l < "$1")
  [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" != '\n' ] &&
    fail "the report ends in half a line: $(tail -c 60 "$1")"
  head -n "$lines" "$aside/full" | cmp -s - "$1" ||
    fail "the report is not the start of the full report: $(diff "$1" <(head -n "$lines" "$aside/full") | head -5)"
  for f in "$work"/entry-to-repair*.tic; do
    expect_bytes "${f##*/}" "$fixed"
  done
  entries | grep -v '\.tic$' | grep -q . && fail "left behind: $(entries | grep -v '\.tic$')"
}
expect_told() {
  [ "$(cat "$aside/stderr")" = "ticfix: cannot write the report: $1" ] ||
    fail "standard error: $(head -c 300 "$aside/stderr"), expected the report's end: $1"
}

# An output that fails at once: a device that is always full, a pipe whose
# reader has gone before the run began.
#   output | error said              | how the run is started
report_cases=(
  "full    | No space left on device | exec \"\$TOOL\" > /dev/full"
  "closed  | Broken pipe             | exec perl -e 'pipe(my \$r, my \$w) or die; close \$r; open(STDOUT, \">&\", \$w) or die; exec @ARGV' \"\$TOOL\""
)
for row in "${report_cases[@]}"; do
  IFS='|' read -r output error runner <<<"$row"
  # The table's spaces around each column go.
  error=${error#"${error%%[! ]*}"} error=${error%"${error##*[! ]}"}
  begin "report to a ${output%% *} output"
  make_report_files 20 20
  (cd "$work" && eval "$runner" 2> "$aside/stderr")
  status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
  : > "$aside/none"
  expect_true_report "$aside/none"
  expect_told "$error"
  end
done

# A report on a disk of 16 KiB that another program has filled but for a
# page: the report runs out of space half way through a line, and the disk
# is freed while the run is held at a later open (by the thread that opens
# the 300th file). The report ends at its last whole line, nothing written
# after the space came back.
begin "report on a small disk that another program fills and frees"
if needs mount strace; then
  make_report_files 3000 20
  mkdir "$aside/disk"
  if mount -t tmpfs -o size=16k,mode=755 none "$aside/disk"; then
    head -c 12288 /dev/zero > "$aside/disk/filler" 2>/dev/null
    ln -s disk/report "$aside/report"
    if hold openat 300 sh -c 'exec "$@" 2> "$0"' "$aside/stderr"; then
      rm "$aside/disk/filler"
      held_check "the freeing of the disk"
    fi
    held_end
    cp "$aside/disk/report" "$aside/written"
    umount "$aside/disk"
    [ "$status" -eq 0 ] || fail "exit status $status"
    expect_true_report "$aside/written"
    expect_told "No space left on device"
  else
    fail "could not mount a tmpfs"
  fi
fi
end

# A stop while the report's pipe is full and nobody reads it (a paused
# pager) is taken up: the run ends by the signal, each file old or
# repaired, no temporary file left, the pipe holding whole lines that are
# true. The pipe holds one page; a reader that holds it open never reads.
for sig in TERM HUP; do
begin "SIG$sig while the report's pipe is full"
make_report_files 1000 300
mkfifo "$aside/pipe"
exec {reader}<> "$aside/pipe"
perl -e 'open(my $p, "<&=", $ARGV[0]) or die; fcntl($p, 1031, 4096) or die "F_SETPIPE_SZ: $!\n"' "$reader"
(cd "$work" && exec "$TOOL" > "$aside/pipe" 2> "$aside/stderr") &
pid=$!
if await 60 "a wait on the full pipe" "$alive"'
    require "syscall.ph";
    open(my $call, "<", "/proc/$ARGV[0]/syscall") or return 0;
    my ($number, $fd) = split " ", <$call>;
    open(my $stat, "<", "/proc/$ARGV[0]/stat") or return 0;
    # A write to standard output, not to a file on a slow file system.
    (($number eq &SYS_write && hex($fd) == 1) || $number eq &SYS_poll || $number eq &SYS_ppoll) &&
      <$stat> =~ /^\d+ \(.*\) S /s' "$pid"; then
  kill -"$sig" "$pid"
  await 20 "the end of the run after SIG$sig" '! kill 0, $ARGV[0] or
      (open(my $s, "<", "/proc/$ARGV[0]/stat") && <$s> =~ /^\d+ \(.*\) Z/s)' "$pid"
fi
kill -KILL "$pid" 2>/dev/null
{ wait "$pid"; } 2>/dev/null
status=$?
[ "$status" -eq $((128 + $(kill -l "$sig"))) ] || fail "expected the end by SIG$sig, status $status"
perl -e 'open(my $p, "<&=", $ARGV[0]) or die; my $in = "";
  vec(my $ready = "", fileno($p), 1) = 1;
  while (select(my $r = $ready, undef, undef, 0) > 0) { sysread($p, $in, 65536, length $in) or last }
  print $in' "$reader" > "$aside/written"
exec {reader}<&-
lines=$(wc -l < "$aside/written")
[ -s "$aside/written" ] && [ "$(tail -c 1 "$aside/written" | od -An -c | tr -d ' ')" != '\n' ] &&
  fail "the report ends in half a line"
# Each entry's lines are true of its file: a name alone for a clean file or
# one left as it was, "fixed" for a repaired one.
perl -e 'my ($work, $fixed) = @ARGV; my ($name, @lines);
  my $want = join "", eval $fixed; local $/;
  my $check = sub {
    return unless defined $name;
    my $is = do { open(my $f, "<:raw", "$work/$name") or die "$name: $!\n"; <$f> } // "";
    my $said = join " ", @lines;
    if ($name =~ /^entry-to-repair/) {
      print "$name: said \"$said\"\n" unless $said eq "fixed" ? $is eq $want :
        $said eq "fixed ! failed to write file" || $said eq "" ? $is ne $want : 0;
    } elsif ($name !~ /^clean-entry/ || $said ne "") { print "$name: said \"$said\"\n" }
  };
  open(my $r, "<", "$ARGV[2]") or die; local $/ = "\n";
  while (<$r>) { chomp; if (/^(fixed|! )/) { push @lines, $_ } else { $check->(); ($name, @lines) = ($_) } }
  $check->()' "$work" "$fixed" "$aside/written" > "$aside/untrue"
[ -s "$aside/untrue" ] && fail "untrue report lines: $(head -5 "$aside/untrue")"
for f in "$work"/entry-to-repair*.tic; do
  cmp -s "$f" <(bytes "$long") || cmp -s "$f" <(bytes "$fixed") || fail "${f##*/} is neither old nor repaired"
done
entries | grep -v '\.tic$' | grep -q . && fail "left behind: $(entries | grep -v '\.tic$')"
expect_told "Interrupted system call"
end
done

# --- Files that must not be written ----------------------------------------
# Each file is refused before anything is made beside it: reported, its
# bytes and inode as they were.
#   kind             the file
#   read-only        has no write permission bit: not written, even by root
#   not-writable     may not be written by the running user
#   directory        may be written, but its directory may not: the new
#                    content is written beside the file first, so it is
#                    refused, not overwritten unsafely
#   immutable        has the attribute +i
#   append-only      has the attribute +a
#   read-only-mount  lies on a read-only mount
refusal_cases=(read-only not-writable directory immutable append-only read-only-mount)
for kind in "${refusal_cases[@]}"; do
  begin "refused: $kind"
  bytes "$long" > "$work/x.tic"
  runner=()
  flag=
  ready=1
  case $kind in
    read-only) chmod 444 "$work/x.tic" ;;
    not-writable) if needs root; then chmod 777 "$work"; runner=("${nobody[@]}"); else ready=; fi ;;
    directory)
      if needs root; then chown 65534:65534 "$work/x.tic"; runner=("${nobody[@]}"); else ready=; fi ;;
    immutable | append-only)
      flag=i
      [ "$kind" = immutable ] || flag=a
      if ! needs root; then
        ready=
      elif ! chattr +"$flag" "$work/x.tic" 2>/dev/null; then
        skip "needs a file system with the attribute +$flag (chattr)"
        ready=
      fi ;;
    # The mount is seen from the directory only once it is entered anew.
    read-only-mount)
      if needs mount; then
        runner=(unshare -m bash -c 'mount --bind -o ro "$PWD" "$PWD" && cd "$PWD" && exec "$0"')
      else
        ready=
      fi ;;
  esac
  if [ -n "$ready" ]; then
    was=$(identity x.tic)
    run_with "${runner[@]}"
    [ -z "$flag" ] || chattr -"$flag" "$work/x.tic"
    expect_untouched x.tic "$was"
    expect_names x.tic
  fi
  end
done

# A directory that may be searched but not read is worked in by name, but
# its changes could not be made durable, so nothing is written there.
begin "directory that cannot be read"
if needs root; then
  bytes "$long" > "$work/x.tic"
  chown 65534:65534 "$work/x.tic" "$work"
  was=$(identity x.tic)
  chmod 300 "$work"
  report=$(cd "$work" && "${nobody[@]}" "$TOOL" < /dev/null)
  status=$?
  chmod 755 "$work"
  # The listing itself needs a readable directory: nothing is visited.
  expect_empty_report
  expect_bytes x.tic "$long"
fi
end

# In an append-only directory files can be created but never renamed or
# removed: the file is refused before anything is made there.
begin "append-only directory"
bytes "$long" > "$work/x.tic"
ln "$work/x.tic" "$work/other.dat"
bytes "$long" > "$work/y.tic"
if needs root && chattr +a "$work" 2>/dev/null; then
  run_with
  chattr -a "$work"
  expect_report x.tic fixed '! failed to write file' y.tic fixed '! failed to write file'
  expect_bytes x.tic "$long"
  expect_bytes y.tic "$long"
  expect_names x.tic y.tic other.dat
elif [ "$(id -u)" -eq 0 ]; then
  skip "needs a file system with the attribute +a (chattr)"
fi
end

# A directory made append-only or immutable during the run: no name is
# given there any more, since none could be taken away again. The file is
# reported as not written and left as it was, and nothing stays beside it,
# on the rename path and on the way in place (a second name). The run is
# held at the flush of an unnamed temporary file (before it has a name), or,
# with /proc hidden from the tool so that it names each temporary file at
# its creation, at the look at the file's flags that comes before that.
#   flag  path      held at  temporary files
dir_flag_cases=(
  "a     rename    flush    unnamed"
  "i     rename    flush    unnamed"
  "a     in-place  flush    unnamed"
  "i     in-place  flush    unnamed"
  "a     rename    stage    named"
)
for row in "${dir_flag_cases[@]}"; do
  read -r flag path held_at temporaries <<<"$row"
  begin "directory made +$flag during the run ($path, held at the $held_at, $temporaries temporary files)"
  bytes "$long" > "$work/x.tic"
  bytes '"short\r\n"' > "$work/clean.tic"
  names=(x.tic clean.tic)
  if [ "$path" = in-place ]; then ln "$work/x.tic" "$work/other.dat"; names+=(other.dat); fi
  if [ "$temporaries" = unnamed ]; then needed=unnamed; else needed=mount; fi
  if needs root strace "$needed"; then
    if chattr +"$flag" "$work" 2>/dev/null && chattr -"$flag" "$work"; then
      if [ "$held_at" = flush ]; then
        hold fsync 1
      else
        printf '#!/bin/sh\nmount -t tmpfs none "/proc/$$" && exec %q\n' "$TOOL" > "$aside/hidden-proc"
        chmod +x "$aside/hidden-proc"
        # The first look is at the directory, when it is opened.
        TOOL=$aside/hidden-proc hold ioctl 2 unshare -m
      fi && {
        chattr +"$flag" "$work"
        held_check "chattr +$flag"
      }
      held_end
      chattr -"$flag" "$work"
      expect_report x.tic fixed '! failed to write file' clean.tic
      expect_bytes x.tic "$long"
      expect_names "${names[@]}"
    else
      skip "needs a file system with the attribute +$flag (chattr)"
    fi
  fi
  end
done

# --- Overwriting in place ---------------------------------------------------
# A hard-linked file is overwritten in place from a durable copy. Killed at
# the truncation, the file is half new, half old, and the copy beside it,
# named as the repaired one, holds exactly the repaired content.
begin "in place, killed at the truncation"
if needs strace; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/other.dat"
  run_with strace -f -qq -o /dev/null -e inject=ftruncate:signal=KILL
  [ "$status" -eq 137 ] || fail "expected a kill, status $status"
  copy=$(entries | grep -x 'x\.tic\.[0-9]*-[0-9]*\.repaired\.tmp')
  if [ -z "$copy" ]; then
    fail "no repaired copy beside x.tic: $(ls -A "$work")"
  else
    expect_bytes "$copy" "$fixed"
  fi
fi
end

# A failed flush in an overwrite in place: of the copy (the first flush)
# or of its name (the second), the file is untouched and the copy gone; of
# the overwritten file itself (the third), the file may not be on disk as
# written, and its complete copy stays beside it.
#   fault (strace -e inject=...)   what the file ends as
in_place_cases=(
  "fsync:error=EIO:when=1          untouched"
  "fsync:error=EIO:when=2          untouched"
  "fsync:error=EIO:when=3          copy-kept"
)
for row in "${in_place_cases[@]}"; do
  read -r fault outcome <<<"$row"
  begin "in place, inject $fault"
  if needs strace; then
    bytes "$long" > "$work/x.tic"
    ln "$work/x.tic" "$work/other.dat"
    was=$(identity x.tic)
    run_with strace -f -qq -o "$aside/trace" -e trace=fsync -e inject="$fault"
    grep -q '(INJECTED)$' "$aside/trace" || fail "the fault was never injected"
    expect_report x.tic fixed '! failed to write file'
    case $outcome in
      untouched)
        expect_bytes x.tic "$long"
        expect_identity x.tic "$was"
        expect_names x.tic other.dat ;;
      copy-kept)
        copy=$(entries | grep -x 'x\.tic\.[0-9]*-[0-9]*\.repaired\.tmp')
        if [ -n "$copy" ]; then expect_bytes "$copy" "$fixed"; else fail "no repaired copy beside x.tic"; fi ;;
    esac
  fi
  end
done

# Killed in the overwrite in place of a file with two names in the listing,
# the next run reads the half-written file under neither name: the copy
# beside one protects the file, not just that name. A link to the file from
# elsewhere is refused too, and a link from here to a file in another
# directory with a copy beside it.
begin "in place, killed, the next run under every name"
if needs strace; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/y.tic"
  mkdir "$work/sub"
  ln -s ../x.tic "$work/sub/z.tic"
  run_with strace -f -qq -o /dev/null -e inject=ftruncate:signal=KILL
  [ "$status" -eq 137 ] || fail "expected a kill, status $status"
  cp "$work/x.tic" "$aside/torn"
  run_with
  expect_report x.tic '! failed to read file' y.tic '! failed to read file'
  cmp -s "$work/x.tic" "$aside/torn" || fail "the half-written file was changed"
  mv "$work"/*.repaired.tmp "$work/sub/"
  bytes "$long" > "$work/sub/t.tic"
  ln -sf sub/t.tic "$work/y.tic"
  rm "$work/x.tic" "$work/sub/z.tic"
  for copy in "$work"/sub/*.repaired.tmp; do mv "$copy" "$work/sub/t.tic.${copy##*.tic.}"; done
  run_with
  expect_report y.tic '! failed to read file'
  expect_bytes sub/t.tic "$long"
fi
end

# A copy beside a name of another kind (the file a link leads to, here a
# hard link too) refuses the .tic names of that file as well; and where the
# directory a link leads into cannot be read for copies (its listing fails),
# the file is taken to have one.
begin "a copy beside another name of the file, or a directory that cannot be read"
if needs strace; then
  bytes "$long" > "$work/a.dat"
  ln "$work/a.dat" "$work/a.tic"
  ln -s a.dat "$work/s.tic"
  bytes "$fixed" > "$work/a.dat.4711-0.repaired.tmp"
  run_with
  expect_report a.tic '! failed to read file' s.tic '! failed to read file'
  expect_bytes a.dat "$long"
  rm "$work"/a.* "$work/s.tic"
  mkdir "$work/sub"
  bytes "$long" > "$work/sub/x.tic"
  ln -s sub/x.tic "$work/s.tic"
  # The listing of the working directory takes two reads, the end included;
  # the third is the look for copies beside sub/x.tic.
  run_with strace -f -qq -o /dev/null -e inject=getdents64:error=EIO:when=3
  expect_report s.tic '! failed to read file'
  expect_bytes sub/x.tic "$long"
fi
end

# Another program that appends to a file while it is overwritten in place
# (held at the overwrite's first write, a pwrite; the staging writes) keeps its
# bytes: the file is not shortened, it is reported, and its complete copy
# stays beside it. A stop at the flush of the copy's name (the second flush)
# finishes the overwrite and leaves no copy.
begin "in place, appended to during the overwrite"
if needs strace; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/other.dat"
  if hold pwrite64 1; then
    printf 'theirs\r\n' >> "$work/x.tic"
    held_check "the append"
  fi
  held_end
  expect_report x.tic fixed '! failed to write file'
  cmp -s "$work/x.tic" <(bytes "$fixed"; bytes "$long" | tail -c +$(($(bytes "$fixed" | wc -c) + 1)); printf 'theirs\r\n') ||
    fail "x.tic is not the repaired start, the old rest and the appended bytes"
  copy=$(entries | grep -x 'x\.tic\.[0-9]*-[0-9]*\.repaired\.tmp')
  if [ -n "$copy" ]; then expect_bytes "$copy" "$fixed"; else fail "no repaired copy beside x.tic"; fi
fi
end

# A request to stop is taken up between entries, never inside a step.
#   signal  held call  when  what the run has done by then
#   at the naming of an overwrite's copy, and at the flush of a group of 20,
#   the commit has begun: it is finished, every file repaired and reported;
#   at the flush of the copy's name (the second flush), the overwrite is
#   finished and no copy is left; at the truncation of an overwrite in
#   place, with a second file in the group so that the flushes run on
#   helper threads (which must not take the signal either), the overwrite
#   is finished and its copy removed; at the second staging write of three
#   files read one by one, the group is still being written: it is given
#   up, its files are left as they were and reported so, the third entry
#   of the listing is never visited.
# Either way nothing is left beside the files, and the run then ends by the
# signal.
stop_cases=(
  "TERM  linkat     1  finished-in-place"
  "INT   linkat     1  finished-in-place"
  "HUP   linkat     1  finished-in-place"
  "TERM  fsync      1  finished-group"
  "TERM  fsync      2  finished-copy"
  "HUP   fsync      2  finished-copy"
  "TERM  ftruncate  1  finished-overwrite"
  "USR1  ftruncate  1  finished-overwrite"
  "TERM  write      2  given-up"
  "QUIT  write      2  given-up"
)
for row in "${stop_cases[@]}"; do
read -r sig call when outcome <<<"$row"
begin "SIG$sig held at $call ($outcome)"
if needs strace; then
  case $outcome in
    finished-in-place | finished-overwrite)
      bytes "$long" > "$work/x.tic"
      ln "$work/x.tic" "$work/other.dat"
      bytes "$long" > "$work/y.tic" ;;
    finished-copy)
      bytes "$long" > "$work/x.tic"
      ln "$work/x.tic" "$work/other.dat" ;;
    finished-group) bytes_to "$long" "$work"/f{01..20}.tic ;;
    given-up) bytes_to "$long" "$work"/f{1..3}.tic ;;
  esac
  if hold "$call" "$when"; then
    kill -"$sig" "$(process_of "$held")"
    held_check "SIG$sig"
  fi
  held_end
  [ "$status" -eq $((128 + $(kill -l "$sig"))) ] || fail "expected the end by SIG$sig, status $status"
  status=0
  case $outcome in
    finished-in-place)
      expect_report x.tic fixed y.tic fixed
      expect_bytes x.tic "$fixed"
      expect_bytes other.dat "$fixed"
      expect_bytes y.tic "$fixed"
      expect_names x.tic other.dat y.tic ;;
    finished-copy)
      expect_report x.tic fixed
      expect_bytes x.tic "$fixed"
      expect_bytes other.dat "$fixed"
      expect_names x.tic other.dat ;;
    finished-overwrite)
      expect_bytes x.tic "$fixed"
      expect_bytes other.dat "$fixed"
      expect_names x.tic other.dat y.tic ;;
    finished-group)
      [ "$(printf '%s\n' "$report" | grep -c -x fixed)" = 20 ] || fail "report: $report"
      printf '%s\n' "$report" | grep -q '^!' && fail "report: $report"
      for f in "$work"/f*.tic; do cmp -s "$f" <(bytes "$fixed") || fail "${f##*/} not repaired"; done
      [ "$(entries | wc -l)" = 20 ] || fail "left behind: $(entries | grep -v '^f[0-9]*\.tic$')" ;;
    given-up)
      read -r -d '' first second _ < <(listing_order)
      expect_report "$first" fixed '! failed to write file' "$second" fixed '! failed to write file'
      for f in f1.tic f2.tic f3.tic; do expect_bytes "$f" "$long"; done
      expect_names f1.tic f2.tic f3.tic ;;
  esac
fi
end
done

# A file that another program holds locked, by either kind of lock, is at
# work there: it is left to that program, at once, with nothing beside it.
# Each locker says "held" once it has the lock of x.tic, and keeps it until
# its input ends.
for locker in "flock x.tic sh -c 'echo held && read -r _'" \
    "perl -MFcntl -e 'open(F, \"+<\", \"x.tic\") or die; my \$l = pack(\"s s x4 q q i x4\", F_WRLCK, 0, 0, 0, 0); fcntl(F, F_SETLK, \$l) or die; \$| = 1; print \"held\\n\"; <STDIN>'"; do
begin "in place, file locked: ${locker%% *}"
if needs flock; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/other.dat"
  coproc locked { cd "$work" && eval "$locker"; }
  if read -r -t 60 said <&"${locked[0]}" && [ "$said" = held ]; then
    run_with timeout 20
    expect_report x.tic fixed '! failed to write file'
    expect_bytes x.tic "$long"
    expect_names x.tic other.dat
  else
    fail "the locker never took the lock"
  fi
  # Its input ends, and so it lets go of the lock.
  # shellcheck disable=SC2154  # locked_PID is set by coproc
  input=${locked[1]} holder=$locked_PID
  exec {input}>&-
  wait "$holder"
fi
end
done

# --- A large file's block backed ahead of the read -------------------------
# A block of 64 MiB and more is backed with pages by helper threads before
# the file is read into it. Where no thread can be started, or the system
# backs nothing ahead, the pages come under the read: the file is repaired
# all the same, its lines whole up to the last byte.
#   fault (strace -e inject=...)
backing_cases=(
  "clone,clone3:error=EAGAIN"
  "madvise:error=EINVAL"
)
for fault in "${backing_cases[@]}"; do
  begin "a 72 MB file, inject $fault"
  if needs strace; then
    perl -e 'binmode STDOUT; print((("q" x 299) . "\r\n") x 240000)' > "$work/big.tic"
    run_with strace -f -qq -o "$aside/trace" -e trace="${fault%%:*}" -e inject="$fault"
    grep -q '(INJECTED)$' "$aside/trace" || fail "the fault was never injected"
    expect_report big.tic fixed
    cmp -s "$work/big.tic" <(perl -e 'binmode STDOUT; print((("q" x 254) . "\r\n") x 240000)') ||
      fail "big.tic is not repaired whole"
    expect_names big.tic
  fi
  end
done

# --- A kill at the first sign of writing a large file -----------------------
# A kill in the middle of a large rewrite leaves the old file or the whole
# new one, and at most a temporary file.
begin "killed while writing a large file"
perl -e 'binmode STDOUT; print((("q" x 299) . "\r\n") x 400000)' > "$work/big.tic"
cp "$work/big.tic" "$aside/original"
(cd "$work" && exec "$TOOL" > /dev/null) &
pid=$!
# The write has begun once the tool holds its temporary file.
await_temp_file "$pid" big.tic
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
status=$?
[ "$status" -eq 137 ] || fail "the run was not killed: it ended with status $status"
if ! cmp -s "$work/big.tic" "$aside/original" &&
   ! cmp -s "$work/big.tic" <(perl -e 'binmode STDOUT; print((("q" x 254) . "\r\n") x 400000)'); then
  fail "big.tic is neither the original nor completely repaired ($(stat -c %s "$work/big.tic") bytes)"
fi
expect_temp_files_at_most 1 big.tic
end

finish
