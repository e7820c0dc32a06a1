#!/usr/bin/env bash
# shellcheck disable=SC2119  # run passes the tool its arguments; none here
# Runs the Windows build under Wine in fresh directories: names beyond
# ASCII, names no Windows file can have, long paths, links, attributes and
# the rights of another user.
# Usage: windows_test.sh TOOL EMULATOR...
set -u
. "$(dirname "$0")/lib.sh"
use_tool "$@"
# Wine takes the ANSI code page from the locale: 1252 for this one.
export LC_ALL=C.UTF-8

long='"a" x 300, "\r\n"'
cut='"a" x 254, "\r\n"'
attributes() { (cd "$work" && $EMULATOR attrib "$1" | tr -d '\r' | cut -c1-11); }

# The program is marked large address aware, and carries its manifest.
begin "executable header"
objdump=$(command -v i686-w64-mingw32-objdump)
if [ -z "$objdump" ]; then
  skip "needs i686-w64-mingw32-objdump (binutils-mingw-w64-i686)"
else
  "$objdump" -p "$TOOL" | grep -q 'large address aware' || fail "not large address aware"
  grep -aq '<longPathAware' "$TOOL" || fail "no manifest with longPathAware"
fi
end

# Names beyond ASCII are each repaired under their own name, and a
# look-alike of one is left as it is; the report to a pipe has the names in
# the ANSI code page, as the narrow listing gave them.
begin "names beyond ASCII"
names=($'\xef\xbd\x84ata.tic' $'\xe6\x97\xa5\xe6\x9c\xac.tic' $'caf\xc3\xa9.tic')
for name in "${names[@]}"; do bytes "$long" > "$work/$name"; done
bytes '"short\r\n"' > "$work/data.tic"
run
expect_report data.tic fixed data.tic '??.tic' fixed $'caf\xe9.tic' fixed
for name in "${names[@]}"; do expect_bytes "$name" "$cut"; done
expect_bytes data.tic '"short\r\n"'
expect_names "${names[@]}" data.tic
end

# A report that goes to a file has exactly the bytes it always had for
# ASCII names, CR LF included.
begin "report bytes in a file"
bytes "$long" > "$work/plain.tic"
(cd "$work" && $EMULATOR "$TOOL" > ../report.$$)
cmp -s "$work/../report.$$" <(printf 'plain.tic\r\nfixed\r\n') || fail "report bytes: $(od -c "$work/../report.$$")"
rm -f "$work/../report.$$"
end

# A name that holds a separator (possible on the Unix side) is reported as
# unreadable and never leads to the file it would name on Windows.
begin "names that are paths"
mkdir -p "$work/in/sub"
bytes "$long" > "$work/x.tic"
bytes "$long" > "$work/in/sub/y.tic"
bytes "$long" > "$work/in/..\\x.tic"
bytes "$long" > "$work/in/sub\\y.tic"
report=$(cd "$work/in" && $EMULATOR "$TOOL" | tr -d '\r')
status=$?
expect_report '..\x.tic' '! failed to read file' 'sub\y.tic' '! failed to read file'
for file in x.tic in/sub/y.tic 'in/..\x.tic' 'in/sub\y.tic'; do expect_bytes "$file" "$long"; done
[ "$(find "$work/in" -mindepth 1 -maxdepth 1 | wc -l)" -eq 3 ] || fail "in holds: $(ls -A "$work/in")"
end

# A file whose full path is far beyond 260 characters is repaired: Wine
# cannot start in a longer working directory, so the name makes the length.
begin "path beyond MAX_PATH"
deep=$work
for i in $(seq 1 9); do deep=$deep/directory_level_$i; done
mkdir -p "$deep"
name=$(printf 'n%.0s' $(seq 1 240)).tic
bytes "$long" > "$deep/$name"
report=$(cd "$deep" && $EMULATOR "$TOOL" | tr -d '\r')
status=$?
expect_report "$name" fixed
cmp -s "$deep/$name" <(bytes "$cut") || fail "the long name was not repaired"
[ "$(find "$deep" -mindepth 1 -maxdepth 1 | wc -l)" -eq 1 ] ||
  fail "the deep directory holds: $(ls -A "$deep")"
end

# Names that DOS reserves for devices are files of the directory like any
# other: each is read and repaired under its own name, and no device is
# opened in its place.
begin "device names"
devices=(con.tic aux.tic nul.tic com1.tic prn.tic lpt1.tic)
for name in "${devices[@]}"; do bytes "$long" > "$work/$name"; done
run
expect_report con.tic fixed aux.tic fixed nul.tic fixed com1.tic fixed prn.tic fixed lpt1.tic fixed
for name in "${devices[@]}"; do expect_bytes "$name" "$cut"; done
expect_names "${devices[@]}"
end

# Runs the tool in $1 with standard error kept apart; sets $report, $status
# and $said (what ticfix itself wrote there; Wine may add lines of its own).
run_in() {
  local errors=$work/../errors.$$
  report=$(cd "$1" && $EMULATOR "$TOOL" 2>"$errors" | tr -d '\r'; exit "${PIPESTATUS[0]}")
  status=$?
  said=$(grep '^ticfix: ' "$errors" | tr -d '\r')
  rm -f "$errors"
}

# Wine starts a program in a directory whose name ends in a dot or a space
# in the one without it: run there, the tool touches neither directory and
# says on standard error where it was started and where it was put.
for last in . ' '; do
  begin "working directory ending in '$last'"
  mkdir "$work/data" "$work/data$last"
  bytes "$long" > "$work/data/x.tic"
  bytes "$long" > "$work/data$last/x.tic"
  run_in "$work/data$last"
  expect_empty_report
  expect_bytes data/x.tic "$long"
  expect_bytes "data$last/x.tic" "$long"
  [[ $(wc -l <<< "$said") -eq 1 && $said == *"$work/data$last,"* && $said == *"($work/data)"* ]] ||
    fail "standard error said: $said"
  run_in "$work/data"
  expect_report x.tic fixed
  expect_bytes data/x.tic "$cut"
  expect_bytes "data$last/x.tic" "$long"
  [ -z "$said" ] || fail "standard error said: $said"
  end
done

# Wine starts a program whose working directory has a Windows path of 260
# characters or more in C:\windows: run there, the tool touches nothing, in
# neither directory, and says so.
begin "working directory of 260 characters"
deep=$work
while [ $((${#deep} + 3)) -lt 260 ]; do deep=$deep/directory_level; done
mkdir -p "$deep"
bytes "$long" > "$deep/x.tic"
windows=$($EMULATOR winepath -u 'C:\windows' 2>/dev/null | tr -d '\r')
windows=${windows%/}
if [ ! -d "$windows" ]; then
  skip "needs winepath to give C:\windows"
else
  bait=$windows/ticfix-test-$$.tic
  bytes "$long" > "$bait"
  run_in "$deep"
  expect_empty_report
  expect_bytes "${deep#"$work"/}/x.tic" "$long"
  cmp -s "$bait" <(bytes "$long") || fail "a file in C:\windows was changed"
  rm -f "$bait"
  [[ $(wc -l <<< "$said") -eq 1 && $said == *"$deep,"* && $said == *'C:\windows'* ]] ||
    fail "standard error said: $said"
fi
end

# A name that moves to another file: Wine gives notes.ticket a short alias
# (NOTE~KEP.TIC), and a file of that very name lies beside it. Left in
# place, that file is repaired under its own name. Removed at the moment
# the run opens it (strace holds back Wine's look-up of the name while the
# test removes the file), the name leads to notes.ticket, which is no entry
# of the run: the entry is a read failure and notes.ticket is never written.
# Three attempts, since it is a race in the field.
begin "a short name that moves to another file"
wine_prefix=${WINEPREFIX:-$HOME/.wine}
windows=$($EMULATOR winepath -w "$work" 2>/dev/null | tr -d '\r')
bytes "$long" > "$work/notes.ticket"
alias=$($EMULATOR winepath -s "$windows\\notes.ticket" 2>/dev/null | tr -d '\r')
alias=${alias##*\\}
if [[ $alias != *.TIC ]]; then
  skip "needs Wine to give notes.ticket a short alias ending in .TIC (it gave '$alias')"
else
  bytes "$long" > "$work/$alias"
  run
  expect_report "$alias" fixed
  expect_bytes "$alias" "$cut"
  expect_bytes notes.ticket "$long"
  if ! needs strace; then
    :
  elif [[ $windows != "Z:\\"* || $(readlink "$wine_prefix/dosdevices/z:") != / ]]; then
    skip "needs Wine's drive Z: to be /, to name the path Wine looks the alias up by"
  else
    for attempt in 1 2 3; do
      bytes "$long" > "$work/$alias"
      trace=$aside/trace.$attempt
      (cd "$work" && exec strace -f -qq -o "$trace" -P "$wine_prefix/dosdevices/z:$work/$alias" \
        -e trace=%%stat -e inject=%%stat:delay_enter=2000000:when=1 \
        ${EMULATOR:+"$EMULATOR"} "$TOOL" > "$aside/report" 2> "$aside/errors") &
      held_run=$!
      until grep -qF "$alias" "$trace" 2>/dev/null || ! kill -0 "$held_run" 2>/dev/null; do
        sleep 0.05
      done
      rm -f "$work/$alias"
      wait "$held_run"
      status=$?
      report=$(tr -d '\r' < "$aside/report")
      if ! grep -qF "$alias" "$trace"; then
        skip "needs Wine to look $alias up by a path that strace can hold back"
        break
      fi
      expect_report "$alias" '! failed to read file'
      expect_bytes notes.ticket "$long"
      expect_names notes.ticket
    done
  fi
fi
end

# A symbolic link has its target repaired, in the target's own directory,
# and stays a link.
begin "symbolic link"
mkdir "$work/in" "$work/out"
bytes "$long" > "$work/out/target.dat"
ln -s ../out/target.dat "$work/in/link.tic"
report=$(cd "$work/in" && $EMULATOR "$TOOL" | tr -d '\r')
status=$?
expect_report link.tic fixed
expect_bytes out/target.dat "$cut"
[ "$(readlink "$work/in/link.tic")" = ../out/target.dat ] ||
  fail "link.tic is no longer the link it was"
[ "$(cd "$work" && find in out -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')" = "in/link.tic out/target.dat " ] ||
  fail "left behind: $(ls -A "$work/in" "$work/out")"
end

# Hidden and system attributes stay on the repaired file.
begin "attributes"
bytes "$long" > "$work/marked.tic"
(cd "$work" && $EMULATOR attrib +h marked.tic && $EMULATOR attrib +s marked.tic)
before=$(attributes marked.tic)
if [[ $before != *H* || $before != *S* ]]; then
  skip "needs Wine to set the attributes here (it shows $before)"
else
  run
  expect_report marked.tic fixed
  expect_bytes marked.tic "$cut"
  after=$(attributes marked.tic)
  [[ $after == *H* && $after == *S* && $after == *A* ]] || fail "attributes after: $after"
fi
end

# A file with a second name is overwritten in place: both names see the
# repaired content and stay one file.
begin "hard link"
bytes "$long" > "$work/one.tic"
ln "$work/one.tic" "$work/two.dat"
inode=$(stat -c %i "$work/one.tic")
run
expect_report one.tic fixed
expect_bytes one.tic "$cut"
expect_bytes two.dat "$cut"
[ "$(stat -c '%i %h' "$work/one.tic")" = "$inode 2" ] || fail "one.tic is no longer the same file"
expect_names one.tic two.dat
end

# The file is read through a handle that shares no writing, held until its
# commit. Another program (file_holder) that has it open for writing when
# the run reads it keeps it: the file is reported as not written, is left
# as it was, and takes the holder's later write. One that tries to open it
# for writing after the read (once the run holds the temporary file of a
# file of 60 MB) is refused at once, and the file is repaired. How long
# the refused open took is shown, not checked.
HOLDER=${HOLDER:-$BUILD_DIR/file_holder.exe}
for from in before meanwhile; do
  begin "held for writing by another program: $from"
  if [ ! -f "$HOLDER" ]; then
    skip "needs file_holder.exe beside the tool (or HOLDER=)"
  elif [ "$from" = before ]; then
    bytes "$long" > "$work/x.tic"
    coproc holder { cd "$work" && exec $EMULATOR "$HOLDER" open x.tic; }
    if read -r -t 120 said <&"${holder[0]}" && [ "${said%$'\r'}" = held ]; then
      run
      expect_report x.tic fixed '! failed to write file'
      expect_names x.tic
      echo "end theirs" >&"${holder[1]}"
      read -r -t 60 said <&"${holder[0]}"
      [ "${said%$'\r'}" = wrote ] || fail "the holder did not write: $said"
    else
      fail "the holder never held x.tic"
    fi
    # shellcheck disable=SC2154  # holder_PID is set by coproc
    input=${holder[1]} holding=$holder_PID
    exec {input}>&-
    wait "$holding"
    expect_bytes x.tic "$long"', "theirs\r\n"'
  else
    bytes '(("a" x 300 . "\r\n") x 200000)' > "$work/x.tic"
    coproc holder { cd "$work" && exec $EMULATOR "$HOLDER" later x.tic 2>/dev/null; }
    read -r -t 120 said <&"${holder[0]}"
    [ "${said%$'\r'}" = ready ] || fail "the holder did not start: $said"
    (cd "$work" && exec $EMULATOR "$TOOL" > "$aside/report") &
    runner=$!
    if await 120 "the temporary file of x.tic" 'grep { /^x\.tic\.\d+-\d+\.tmp$/ } map { s{.*/}{}r } glob "$ARGV[0]/*"' "$work"; then
      start=$EPOCHREALTIME
      echo go >&"${holder[1]}"
      read -r -t 60 said <&"${holder[0]}"
      echo "INFO [$case_name]: the holder's open ended after $(((${EPOCHREALTIME/./} - ${start/./}) / 1000)) ms"
      [ "${said%$'\r'}" = refused ] || fail "the holder's open was not refused: $said"
    fi
    # shellcheck disable=SC2154  # holder_PID is set by coproc
    input=${holder[1]} holding=$holder_PID
    exec {input}>&-
    wait "$holding" "$runner"
    report=$(tr -d '\r' < "$aside/report")
    status=0
    expect_report x.tic fixed
    expect_bytes x.tic '(("a" x 254 . "\r\n") x 200000)'
    expect_names x.tic
  fi
  end
done

# Another program holds the file under a shared lock over its whole length
# (file_holder lock) when the run reads it: the file is reported as not
# written and left exactly as it was.
begin "locked by another program"
if [ ! -f "$HOLDER" ]; then
  skip "needs file_holder.exe beside the tool (or HOLDER=)"
else
  bytes "$long" > "$work/x.tic"
  coproc locker { cd "$work" && exec $EMULATOR "$HOLDER" lock x.tic; }
  if read -r -t 120 said <&"${locker[0]}" && [ "${said%$'\r'}" = held ]; then
    run
    expect_report x.tic fixed '! failed to write file'
    expect_bytes x.tic "$long"
    expect_names x.tic
  else
    fail "the holder never locked x.tic"
  fi
  # shellcheck disable=SC2154  # locker_PID is set by coproc
  input=${locker[1]} holding=$locker_PID
  exec {input}>&-
  wait "$holding"
fi
end

# Under Wine, setting a file's attributes is a chmod that adds the write bits
# the umask allows: a repair keeps the permission bits of a file with one name
# and of a hard-linked one, overwritten in place, under any umask.
for mask in 002 000; do
  begin "permission bits, umask $mask"
  files=()
  for mode in 644 640; do
    for kind in single linked; do
      name=$kind-$mode.tic
      bytes "$long" > "$work/$name"
      chmod "$mode" "$work/$name"
      files+=("$name")
      if [ "$kind" = linked ]; then ln "$work/$name" "$work/$kind-$mode.dat"; fi
    done
  done
  report=$(cd "$work" && umask "$mask" && $EMULATOR "$TOOL" | tr -d '\r')
  status=$?
  expect_report single-644.tic fixed linked-644.tic fixed single-640.tic fixed linked-640.tic fixed
  for name in "${files[@]}"; do
    expect_bytes "$name" "$cut"
    want=${name%.tic}
    [ "$(stat -c %a "$work/$name")" = "${want#*-}" ] ||
      fail "$name has mode $(stat -c %a "$work/$name") after the repair"
  done
  end
done

# Run by an unprivileged user: another user's file that it may only read is
# reported as not written and keeps its owner and bytes; its own beside it
# is repaired.
begin "rights of the user"
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  skip "needs root and setpriv to run as another user"
else
  prefix=${TMPDIR:-/tmp}/ticfix-wine-65534
  mkdir -p "$prefix" && chown 65534:65534 "$prefix"
  chmod 777 "$work"
  bytes "$long" > "$work/theirs.tic"
  chmod 644 "$work/theirs.tic"
  bytes "$long" > "$work/mine.tic"
  chown 65534:65534 "$work/mine.tic"
  report=$(cd "$work" && setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME="$prefix" WINEPREFIX="$prefix/wine" ${EMULATOR:+"$EMULATOR"} "$TOOL" | tr -d '\r')
  status=$?
  expect_report theirs.tic fixed '! failed to write file' mine.tic fixed
  expect_bytes theirs.tic "$long"
  expect_bytes mine.tic "$cut"
  [ "$(stat -c '%u %a' "$work/theirs.tic")" = "0 644" ] || fail "theirs.tic: $(stat -c '%u %a' "$work/theirs.tic")"
  [ "$(stat -c '%u' "$work/mine.tic")" = 65534 ] || fail "mine.tic changed owner"
  expect_names theirs.tic mine.tic
fi
end

# Standard output closed at the start: the report cannot be written, and
# standard error says so; the file is repaired all the same.
begin "standard output closed"
bytes "$long" > "$work/x.tic"
(cd "$work" && exec $EMULATOR "$TOOL" >&- 2> "$aside/stderr")
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
expect_bytes x.tic "$cut"
grep -q '^ticfix: cannot write the report: ' "$aside/stderr" ||
  fail "standard error: $(head -c 300 "$aside/stderr")"
end

# Ctrl+C while the report goes to a pipe that nobody reads (a paused
# pager) ends the run: Wine turns SIGINT into the console's Ctrl+C. The
# pipe's write waits on a thread of its own and is given up; the run ends
# with 130, each file old or repaired, nothing left beside them, the pipe
# holding whole lines. Standard error says the report ended; where it is
# the same full pipe, its line is given up as well.
for stderr in apart same; do
begin "Ctrl+C while the report's pipe is full, standard error $stderr"
(cd "$work" && perl -e 'for (1 .. 400) {
  open(my $f, ">:raw", sprintf("entry-with-a-long-name-to-fill-the-pipe-%04d.tic", $_)) or die;
  print $f "a" x 300, "\r\n" }')
mkfifo "$aside/pipe"
exec {reader}<> "$aside/pipe"
perl -e 'open(my $p, "<&=", $ARGV[0]) or die; fcntl($p, 1031, 4096) or die "F_SETPIPE_SZ: $!\n"' "$reader"
if [ "$stderr" = same ]; then
  (cd "$work" && exec $EMULATOR "$TOOL" > "$aside/pipe" 2>&1) &
else
  (cd "$work" && exec $EMULATOR "$TOOL" > "$aside/pipe" 2> "$aside/stderr") &
fi
pid=$!
# Once the pipe holds the report's first write, the next cannot go in;
# the signal goes to the program's own process, which Wine starts under
# the one started here, or runs in it.
program=
if await 60 "the report's first write" "$alive"'
    open(my $p, "<&", $ARGV[1]) or die; my $size = pack "L", 0;
    ioctl($p, 0x541B, $size) && unpack("L", $size) >= 2048' "$pid" "$reader"; then
  sleep 1
  program=$(pgrep -P "$pid" | head -n 1)
  # Or the one started here, where Wine ran the program in it.
  [ -n "$program" ] || program=$pid
  kill -INT "$program"
  await 20 "the end of the run after Ctrl+C" '! kill 0, $ARGV[0]' "$pid"
fi
[ -n "$program" ] && kill -KILL "$program" 2>/dev/null
{ wait "$pid"; } 2>/dev/null
status=$?
[ "$status" -eq 130 ] || fail "expected the end by Ctrl+C, status $status"
perl -e 'open(my $p, "<&=", $ARGV[0]) or die; my $in = "";
  vec(my $ready = "", fileno($p), 1) = 1;
  while (select(my $r = $ready, undef, undef, 0) > 0) { sysread($p, $in, 65536, length $in) or last }
  print $in' "$reader" > "$aside/written"
exec {reader}<&-
[ -s "$aside/written" ] || fail "nothing in the pipe"
[ "$(tail -c 2 "$aside/written" | od -An -c | tr -s ' ')" = ' \r \n' ] || fail "the report ends in half a line"
tr -d '\r' < "$aside/written" | grep -vx -e 'entry-with-a-long-name-to-fill-the-pipe-[0-9]*\.tic' -e fixed -e 'ticfix: cannot write the report: .*' |
  head -n 3 > "$aside/odd"
[ -s "$aside/odd" ] && fail "lines that are no report's: $(cat "$aside/odd")"
for f in "$work"/*.tic; do
  cmp -s "$f" <(bytes "$long") || cmp -s "$f" <(bytes "$cut") || fail "${f##*/} is neither old nor repaired"
done
entries | grep -v '\.tic$' | grep -q . && fail "left behind: $(entries | grep -v '\.tic$')"
if [ "$stderr" = apart ]; then
  grep -q '^ticfix: cannot write the report: ' "$aside/stderr" ||
    fail "standard error: $(head -c 300 "$aside/stderr")"
fi
end
done

finish
