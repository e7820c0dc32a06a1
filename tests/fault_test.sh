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
# and there is no linkat to fail. A kernel without statx gives each file's
# status as it keeps it; a file system that refuses statx gives none.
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
  "statx:error=ENOSYS                                repaired"
  "statx:error=EINVAL                                failed"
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
    # The new file is created with the original's bits as far as the umask
    # allows; one that takes them all leaves no mode to be set.
    mask=$(umask)
    case $fault in fchmod:*) umask 077 ;; esac
    run_with strace -f -qq -o "$aside/trace" -e trace="${fault%%:*}" -e inject="$fault"
    umask "$mask"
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

# A listing too long for the memory at hand ends the run with what could
# be listed, or nothing, never with a crash; standard error then says that
# the directory could not be read, or an entry not reported, for want of
# memory.
begin "listing under a memory limit"
if needs plain; then
  (cd "$work" && perl -e 'for (1 .. 20000) {
    open(my $f, ">", sprintf("%0200d.tic", $_)) or die "$!\n" }')
  report=$(cd "$work" && prlimit --as=$((6 << 20)) "$TOOL" 2> "$aside/stderr")
  status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
  [ "$(printf '%s\n' "$report" | grep -cvx '0*[0-9]*\.tic')" -le 1 ] || fail "unexpected report lines"
  if [ "$(printf '%s\n' "$report" | grep -c .)" -lt 20000 ]; then
    grep -qx -e 'ticfix: cannot read the directory: Cannot allocate memory' \
      -e 'ticfix: cannot report every entry: Cannot allocate memory' "$aside/stderr" ||
      fail "not every entry named, standard error: $(head -c 300 "$aside/stderr")"
  else
    [ -s "$aside/stderr" ] && fail "standard error: $(head -c 300 "$aside/stderr")"
  fi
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
  case $(sed -n "$((lines + 1))p" "$aside/full") in
    fixed | '! '*) fail "the report ends inside an entry: $(tail -n 2 "$1" | tr '\n' '|')" ;;
  esac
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

# A report on a small disk that fills at a chosen byte of it, in the middle
# of a write: the report is appended (>>) to a file another program began,
# whose length sets where in the report the disk's last page ends. Every
# third file needing repair has no write bit and is refused, an entry of
# three lines. The cut falls, for each refused entry in turn and so in
# every write of the report, right after its "fixed", inside its "! failed
# to write file", or inside the name after it. Each report holds exactly
# the whole entries that fit, each true of its file, and says why it ended.
make_refused_report_files() {
  make_report_files 0 "$1"
  local i=0 f
  for f in "$work"/entry-to-repair*.tic; do
    i=$((i + 1))
    [ $((i % 3)) -eq 0 ] && chmod a-w "$f"
  done
  find "$work" -maxdepth 1 -name '*.tic' ! -perm /222 -printf '%f\n' > "$aside/refused"
  listing_order | awk 'NR == FNR { refused[$0] = 1; next }
    { print; print "fixed"; if ($0 in refused) print "! failed to write file" }' "$aside/refused" - > "$aside/full"
}
# Each refused file is as it was, every other one repaired, nothing beside.
expect_refused_untouched() {
  local name
  declare -A refused=()
  while read -r name; do refused[$name]=1; done < "$aside/refused"
  while read -r name; do
    if [ -n "${refused[$name]-}" ]; then
      cmp -s "$work/$name" <(bytes "$long") || fail "$name was refused, but changed"
    else
      cmp -s "$work/$name" <(bytes "$fixed") || fail "$name is not repaired"
    fi
  done < <(listing_order)
  entries | grep -v '\.tic$' | grep -q . && fail "left behind: $(entries | grep -v '\.tic$')"
}
begin "report on a disk that fills inside an entry, with refused files"
if needs mount; then
  mkdir "$aside/disk"
  make_refused_report_files 150
  refused=$(grep -c '^! failed to write file$' "$aside/full")
  cuts=0 inside=0
  for k in $(seq 1 "$refused"); do
    rm -rf "$work" && mkdir "$work" && make_refused_report_files 150
    # Where the k-th refused entry's "fixed" ends in the full report.
    at=$(perl -e 'my ($k, $kind) = @ARGV; local $/; my $full = <STDIN>; my $n = 0;
      while ($full =~ /^fixed\n(?=! failed to write file\n)/mg) {
        next if ++$n < $k;
        my $at = pos $full;
        print $kind == 0 ? $at : $kind == 1 ? $at + 9 : $at + 23 + 5; exit }' "$k" $((k % 3)) < "$aside/full")
    [ "$at" -lt "$(wc -c < "$aside/full")" ] || continue
    pages=$(((at + 4095) / 4096))
    began=$((pages * 4096 - at))
    mount -t tmpfs -o size=$((pages * 4))k,mode=755 none "$aside/disk" || { fail "could not mount a tmpfs"; break; }
    perl -e 'print "x" x ($ARGV[0] - 1), "\n" if $ARGV[0] > 0' "$began" > "$aside/disk/report"
    (cd "$work" && exec "$TOOL" >> "$aside/disk/report" 2> "$aside/stderr")
    status=$?
    tail -c +$((began + 1)) "$aside/disk/report" > "$aside/written"
    umount "$aside/disk"
    cuts=$((cuts + 1))
    [ "$status" -eq 0 ] || fail "exit status $status"
    # The whole entries of the full report that end within the room.
    perl -e 'my $at = shift; local $/; my $full = <STDIN>; my $whole = 0;
      while ($full =~ /\G(.*\.tic\n(?:fixed\n)?(?:! failed to write file\n)?)/g) {
        last if pos($full) > $at; $whole = pos $full }
      print substr($full, 0, $whole)' "$at" < "$aside/full" > "$aside/whole"
    cmp -s "$aside/whole" "$aside/written" ||
      fail "cut at byte $at: the report ends as: $(tail -n 3 "$aside/written" | tr '\n' '|'), expected: $(tail -n 3 "$aside/whole" | tr '\n' '|')"
    [ "$(wc -c < "$aside/whole")" -lt "$at" ] && inside=$((inside + 1))
    expect_refused_untouched
    expect_told "No space left on device"
  done
  echo "report cut inside an entry: $inside of $cuts runs"
  [ "$inside" -gt 0 ] || fail "no cut fell inside an entry"
fi
end

# The same run into a pipe whose reader goes away once it has read the
# first N writes' worth of the report (and what was in the pipe then), for
# N from 1 on: what it read ends at a whole entry and is the start of the
# full report; the run goes on repairing and says the report ended.
begin "report into a pipe whose reader goes away, with refused files"
make_refused_report_files 600
for n in 1 2 3 4 5; do
  rm -rf "$work" && mkdir "$work" && make_refused_report_files 600
  (cd "$work" && exec "$TOOL" 2> "$aside/stderr") | perl -e 'my $want = shift; my $in = "";
    while (length $in < $want) { sysread(STDIN, $in, 65536, length $in) or last }
    vec(my $ready = "", 0, 1) = 1;
    while (select(my $r = $ready, undef, undef, 0) > 0) { sysread(STDIN, $in, 65536, length $in) or last }
    print STDOUT $in' $((n * 4096 - 1)) > "$aside/written"
  status=${PIPESTATUS[0]}
  [ "$status" -eq 0 ] || fail "exit status $status"
  lines=$(wc -l < "$aside/written")
  [ "$(tail -c 1 "$aside/written" | od -An -c | tr -d ' ')" != '\n' ] && fail "the report ends in half a line"
  head -n "$lines" "$aside/full" | cmp -s - "$aside/written" || fail "read after $n writes: not the start of the full report"
  case $(sed -n "$((lines + 1))p" "$aside/full") in
    fixed | '! '*) fail "read after $n writes: the report ends inside an entry: $(tail -n 2 "$aside/written" | tr '\n' '|')" ;;
  esac
  expect_refused_untouched
  if [ "$(wc -l < "$aside/full")" -gt "$lines" ]; then
    expect_told "Broken pipe"
  fi
done
end

# A stop while the report's pipe is full and nobody reads it (a paused
# pager) is taken up: the run ends by the signal, each file old or
# repaired, no temporary file left, the pipe holding whole lines that are
# true. The pipe holds one page; a reader that holds it open never reads.
# Where standard error is the same pipe (2>&1), filled to its last byte
# before the run, so that not even a short line fits, standard error's
# line is given up rather than waited for.
for row in "TERM apart" "HUP apart" "TERM same"; do
read -r sig stderr <<<"$row"
begin "SIG$sig while the report's pipe is full, standard error $stderr"
make_report_files 1000 300
mkfifo "$aside/pipe"
exec {reader}<> "$aside/pipe"
perl -e 'open(my $p, "<&=", $ARGV[0]) or die; fcntl($p, 1031, 4096) or die "F_SETPIPE_SZ: $!\n"' "$reader"
if [ "$stderr" = same ]; then
  perl -e 'open(my $p, ">&=", $ARGV[0]) or die; syswrite($p, "x" x 4095 . "\n") == 4096 or die' "$reader"
  (cd "$work" && exec "$TOOL" > "$aside/pipe" 2>&1) &
else
  (cd "$work" && exec "$TOOL" > "$aside/pipe" 2> "$aside/stderr") &
fi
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
if [ "$stderr" = same ]; then
  [ "$(head -c 4096 "$aside/written")" = "$(printf 'x%.0s' $(seq 4095))" ] || fail "the pipe's filling is gone"
  tail -c +4097 "$aside/written" > "$aside/report"
  mv "$aside/report" "$aside/written"
  [ -s "$aside/written" ] && fail "written into a full pipe: $(head -c 100 "$aside/written")"
fi
lines=$(wc -l < "$aside/written")
[ -s "$aside/written" ] && [ "$(tail -c 1 "$aside/written" | od -An -c | tr -d ' ')" != '\n' ] &&
  fail "the report ends in half a line"
# Each entry's lines are true of its file: a name alone for a clean file or
# one left as it was, "fixed" for a repaired one.
perl -e 'my ($work, $fixed) = @ARGV; my ($name, @lines);
  my $want = join "", eval $fixed;
  my $check = sub {
    return unless defined $name;
    # The whole file: the check runs while the report is read line by line.
    my $is = do { local $/; open(my $f, "<:raw", "$work/$name") or die "$name: $!\n"; <$f> } // "";
    my $said = join " ", @lines;
    if ($name =~ /^entry-to-repair/) {
      print "$name: said \"$said\"\n" unless $said eq "fixed" ? $is eq $want :
        $said eq "fixed ! failed to write file" || $said eq "" ? $is ne $want : 0;
    } elsif ($name !~ /^clean-entry/ || $said ne "") { print "$name: said \"$said\"\n" }
  };
  open(my $r, "<", "$ARGV[2]") or die;
  while (<$r>) { chomp; if (/^(fixed|! )/) { push @lines, $_ } else { $check->(); ($name, @lines) = ($_) } }
  $check->()' "$work" "$fixed" "$aside/written" > "$aside/untrue"
[ -s "$aside/untrue" ] && fail "untrue report lines: $(head -5 "$aside/untrue")"
for f in "$work"/entry-to-repair*.tic; do
  cmp -s "$f" <(bytes "$long") || cmp -s "$f" <(bytes "$fixed") || fail "${f##*/} is neither old nor repaired"
done
entries | grep -v '\.tic$' | grep -q . && fail "left behind: $(entries | grep -v '\.tic$')"
[ "$stderr" = same ] || expect_told "Interrupted system call"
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
# its changes could not be made durable, so nothing is written there. The
# listing itself needs a readable directory: nothing is visited, and
# standard error says why, so that a script can tell this run from one in a
# directory with nothing to repair. Owned by the user (300) or not (311).
for mode in 300 311; do
begin "directory that cannot be read, mode $mode"
if needs root; then
  bytes "$long" > "$work/x.tic"
  chown 65534:65534 "$work/x.tic"
  [ "$mode" = 300 ] && chown 65534:65534 "$work"
  chmod "$mode" "$work"
  report=$(cd "$work" && "${nobody[@]}" "$TOOL" < /dev/null 2> "$aside/stderr")
  status=$?
  chmod 755 "$work"
  expect_empty_report
  expect_bytes x.tic "$long"
  [ "$(cat "$aside/stderr")" = "ticfix: cannot read the directory: Permission denied" ] ||
    fail "standard error: $(head -c 300 "$aside/stderr")"
fi
end
done

# A listing that fails (an I/O error of the disk) at its first read, or
# after the first read gave every entry, keeps what it gave: the run visits
# that and says on standard error that the listing ended early.
#   when  visited
for row in "1 none" "2 all"; do
  read -r when visited <<<"$row"
  begin "listing fails at its read $when (getdents64 EIO)"
  if needs strace; then
    bytes "$long" > "$work/x.tic"
    report=$(cd "$work" && strace -f -qq -o /dev/null -e trace=getdents64 \
      -e inject=getdents64:error=EIO:when="$when" "$TOOL" 2> "$aside/stderr")
    status=$?
    if [ "$visited" = none ]; then
      expect_empty_report
      expect_bytes x.tic "$long"
    else
      expect_report x.tic fixed
      expect_bytes x.tic "$fixed"
    fi
    [ "$(cat "$aside/stderr")" = "ticfix: cannot read the directory: Input/output error" ] ||
      fail "standard error: $(head -c 300 "$aside/stderr")"
  fi
  end
done

# A directory with no .tic entry is no failure: nothing is said anywhere.
begin "directory without .tic entries"
: > "$work/notes.txt"
report=$(cd "$work" && "$TOOL" 2> "$aside/stderr")
status=$?
expect_empty_report
[ -s "$aside/stderr" ] && fail "standard error: $(head -c 300 "$aside/stderr")"
end

# Standard output closed at the start: the report cannot be written, and
# standard error says so; the files are repaired all the same. With
# nothing to report, nothing is said.
begin "standard output closed"
bytes "$long" > "$work/x.tic"
(cd "$work" && exec "$TOOL" >&- 2> "$aside/stderr")
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
expect_bytes x.tic "$fixed"
expect_told "Bad file descriptor"
rm "$work/x.tic"
(cd "$work" && exec "$TOOL" >&- 2> "$aside/stderr")
[ -s "$aside/stderr" ] && fail "standard error with nothing to report: $(head -c 300 "$aside/stderr")"
end

# The report appended to one of the listed files (ticfix >> log.tic): that
# file grows with the report, so it is neither read nor written; the other
# files are repaired. Alone (one entry after another) and among enough
# files to be prepared side by side; on a local disk, where a lease tells a
# file open for writing, and on bindfs, where none can be taken.
#   files  disk
report_file_cases=(
  "1      local"
  "40     local"
  "1      bindfs"
  "40     bindfs"
)
for row in "${report_file_cases[@]}"; do
  read -r count disk <<<"$row"
  begin "report appended to a listed file, $count other files, $disk"
  run_in=$work
  if [ "$disk" = bindfs ]; then
    if needs root bindfs && [ -c /dev/fuse ] && mkdir "$aside/fuse" &&
      bindfs "$work" "$aside/fuse" 2>/dev/null; then
      run_in=$aside/fuse
    else
      [ -c /dev/fuse ] || skip "needs FUSE (/dev/fuse) for bindfs"
      run_in=
    fi
  fi
  if [ -n "$run_in" ]; then
    make_files "$count"
    # Lines longer than 254 bytes: the log itself would need a repair.
    bytes '"old log line " x 30, "\r\n"' > "$work/log.tic"
    was=$(identity log.tic)
    (cd "$run_in" && exec "$TOOL" >> log.tic 2> "$aside/stderr")
    status=$?
    [ "$disk" = bindfs ] && fusermount -u "$aside/fuse"
    [ "$status" -eq 0 ] || fail "exit status $status"
    expect_identity log.tic "$was"
    bytes '"old log line " x 30, "\r\n"' > "$aside/old"
    head -c "$(wc -c < "$aside/old")" "$work/log.tic" | cmp -s - "$aside/old" || fail "the old log changed"
    report=$(tail -c +$(($(wc -c < "$aside/old") + 1)) "$work/log.tic")
    names=(log.tic '! failed to read file')
    for f in "$work"/f*.tic; do
      names+=("${f##*/}" fixed)
      expect_bytes "${f##*/}" "$fixed"
    done
    expect_report "${names[@]}"
    [ -s "$aside/stderr" ] && fail "standard error: $(head -c 300 "$aside/stderr")"
    entries | grep -v '\.tic$' | grep -q . && fail "left behind: $(entries | grep -v '\.tic$')"
  fi
  end
done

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

# A copy equal to its file that cannot be removed (the directory is
# append-only), or while another program holds the file under an exclusive
# lock (flock, or a POSIX write lock), as an overwrite in place holds it,
# stays and keeps the file refused; once the directory lets it go and the
# lock is let go, the next run removes it and takes the file as it is.
begin "a copy equal to its file that cannot be removed now"
bytes "$fixed" > "$work/x.tic"
bytes "$fixed" > "$work/x.tic.4711-0.repaired.tmp"
if needs root && chattr +a "$work" 2>/dev/null; then
  run_with
  chattr -a "$work"
  expect_report x.tic '! failed to read file'
  expect_names x.tic x.tic.4711-0.repaired.tmp
  for lock in 'flock(F, LOCK_EX)' 'fcntl(F, F_SETLK, my $l = pack("s s x4 q q i x4", F_WRLCK, 0, 0, 0, 0))'; do
    perl -e 'use Fcntl qw(:DEFAULT :flock); open(F, "+<", $ARGV[0]) or die; '"$lock"' or die "lock: $!";
      print "held\n"; $| = 1; <STDIN>;' "$work/x.tic" < <(sleep 5) > "$aside/held" &
    holder=$!
    for _ in $(seq 1 100); do [ -s "$aside/held" ] && break; sleep 0.05; done
    run_with
    kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
    expect_report x.tic '! failed to read file'
    expect_names x.tic x.tic.4711-0.repaired.tmp
    rm -f "$aside/held"
  done
  run_with
  expect_report x.tic
  expect_bytes x.tic "$fixed"
  expect_names x.tic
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
# A file is overwritten in place from a durable copy where a rename would
# not do: it is hard-linked, its owner cannot be given to a new file, or
# the new file refuses its inode flags. Killed at the truncation, the file
# is half new, half old, and the copy beside it, named as the repaired one,
# holds exactly the repaired content, readable by its owner alone whatever
# the file's bits.
#   file     mode  needs
in_place_kill_cases=(
  "linked    644"
  "other     666   root"
  "flags     644   chattr"
)
for row in "${in_place_kill_cases[@]}"; do
  read -r file mode extra <<<"$row"
  begin "in place, $file file, killed at the truncation"
  # shellcheck disable=SC2086  # the extra needs are words
  if needs strace $extra; then
    bytes "$long" > "$work/x.tic"
    chmod "$mode" "$work/x.tic"
    runner=()
    faults=(-e inject=ftruncate:signal=KILL)
    case $file in
      linked) ln "$work/x.tic" "$work/other.dat" ;;
      other) chown 1234:1234 "$work/x.tic" && chmod 777 "$work" && runner=("${nobody[@]}") ;;
      flags)
        # The setting of the new file's flags is refused; a run on the same
        # file beside tells its number among its thread's calls of the kind.
        chattr +d "$work/x.tic" 2>/dev/null || { skip "needs a file system with inode flags"; end; continue; }
        mkdir "$aside/dry" && cp -a "$work/x.tic" "$aside/dry/" && chattr +d "$aside/dry/x.tic"
        (cd "$aside/dry" && strace -f -qq -o "$aside/dry.trace" -e trace=ioctl "$TOOL" > /dev/null)
        n=$(awk '{ n[$1]++ } /FS_IOC_SETFLAGS/ { print n[$1]; exit }' "$aside/dry.trace")
        [ -n "$n" ] || fail "the new file's flags were never set: $(cat "$aside/dry.trace")"
        faults+=(-e inject=ioctl:error=EPERM:when="${n:-1}") ;;
    esac
    run_with "${runner[@]}" strace -f -qq -o /dev/null "${faults[@]}"
    [ "$status" -eq 137 ] || fail "expected a kill, status $status"
    copy=$(entries | grep -x 'x\.tic\.[0-9]*-[0-9]*\.repaired\.tmp')
    if [ -z "$copy" ]; then
      fail "no repaired copy beside x.tic: $(ls -A "$work")"
    else
      expect_bytes "$copy" "$fixed"
      [ "$(stat -c %a "$work/$copy")" = 600 ] || fail "the copy has mode $(stat -c %a "$work/$copy")"
    fi
  fi
  end
done

# Where the temporary file cannot be linked to the copy's name (a file
# system without links), the copy is written anew; killed while it is
# filled, it never bears the name of a repaired copy, and the next run
# repairs the file, which was never touched.
begin "in place, the copy written anew, killed while it is filled"
if needs strace; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/other.dat"
  was=$(identity x.tic)
  # The second write is the copy's first: the first filled the temporary file.
  run_with strace -f -qq -o "$aside/trace" -e trace=linkat,write \
    -e inject=linkat:error=EPERM -e inject=write:signal=KILL:when=2
  [ "$status" -eq 137 ] || fail "expected a kill, status $status"
  grep -q '^[0-9]* *linkat(.*(INJECTED)$' "$aside/trace" || fail "the link was never refused"
  expect_bytes x.tic "$long"
  expect_identity x.tic "$was"
  copy=$(entries | grep -x 'x\.tic\.[0-9]*-[0-9]*\.repaired\.tmp')
  [ -z "$copy" ] || fail "a partial copy is named as complete: $copy"
  run_with
  expect_report x.tic fixed
  expect_bytes x.tic "$fixed"
  expect_bytes other.dat "$fixed"
fi
end

# A failed flush in an overwrite in place: of the copy (the first flush)
# or of its name (the second), the file is untouched and the copy gone; of
# the overwritten file itself (the third), the file may not be on disk as
# written, and its repaired copy stays beside it.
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

# A first piece written in part: the file size limit, lowered to 100 bytes
# while the run's first flush is held, lets the overwrite's first write put
# 100 bytes and fails the rest. The file is half written, and its complete
# copy stays beside it.
begin "in place, the first piece written in part"
if needs strace prlimit; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/other.dat"
  if hold fsync 1; then
    prlimit --pid "$(process_of "$held")" --fsize=100
    held_check "the lowered limit"
  fi
  held_end
  expect_report x.tic fixed '! failed to write file'
  expect_bytes x.tic 'substr(join("", '"$fixed"'), 0, 100), substr(join("", '"$long"'), 100)'
  copy=$(entries | grep -x 'x\.tic\.[0-9]*-[0-9]*\.repaired\.tmp')
  if [ -n "$copy" ]; then expect_bytes "$copy" "$fixed"; else fail "no repaired copy beside x.tic"; fi
  [ "$(entries | wc -l)" -eq 3 ] || fail "left beside x.tic: $(entries | tr '\n' ' ')"
fi
end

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

# Killed at the removal of the copy, once the overwrite in place is
# complete: the file holds its repaired bytes and the copy the same. The
# next run removes the copy and reports the file's names alone.
begin "in place, killed at the removal of its repaired copy"
# The first removal is the copy's only where the temporary file had no
# name before it was given the copy's.
if needs strace unnamed; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/y.tic"
  run_with strace -f -qq -o /dev/null -e inject=unlinkat:signal=KILL
  [ "$status" -eq 137 ] || fail "expected a kill, status $status"
  # Beside whichever name the listing gave first.
  copy=$(entries | grep -x '[xy]\.tic\.[0-9]*-[0-9]*\.repaired\.tmp')
  if [ -n "$copy" ]; then expect_bytes "$copy" "$fixed"; else fail "no repaired copy beside the file"; fi
  expect_bytes x.tic "$fixed"
  run_with
  expect_report x.tic y.tic
  expect_bytes x.tic "$fixed"
  expect_names x.tic y.tic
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
# bytes: the file is not shortened, it is reported, and its repaired copy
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
