#!/usr/bin/env bash
# Sets up one fault at a time around a file that needs repair, runs the built
# tool, and checks that the file ends either exactly as it was or completely
# repaired, with its mode, owner and links, and that nothing is left behind.
# Most faults need root (mounts, other users, attributes); run as another
# user, the test is skipped.
# Usage: fault_test.sh TOOL
set -u
TOOL=$(realpath "$1")
. "$(dirname "$0")/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the fault tests need root (mounts, other users, file attributes)"
  exit 77
fi
have() { command -v "$1" >/dev/null; }

long='"a" x 300, "\r\nb\r\n\r\n", "\xff\x00" x 200, "\r\nlast"'
fixed='"a" x 254, "\r\nb\r\n", "\xff\x00" x 127, "\r\nlast\r\n"'
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# Runs "$@" in $work with the tool as its last word; sets $report, $status.
run_with() {
  report=$(cd "$work" && "$@" "$TOOL"); status=$?
}

identity() { stat -c '%i %a %u:%g %h' "$work/$1"; }

expect_identity() {
  [ "$(identity "$1")" = "$2" ] || fail "$1 is now $(identity "$1"), was $2"
}

expect_mode_owner() {
  local got
  got=$(stat -c '%a %u:%g' "$work/$1")
  [ "$got" = "$2" ] || fail "$1 has mode and owner $got, expected $2"
}

# A failure to write leaves the file as it was: same bytes, same inode,
# nothing beside it.
expect_untouched() {
  expect_report "$1" fixed '! failed to write file'
  expect_bytes "$1" "$long"
  expect_identity "$1" "$2"
}

# --- Faults injected into system calls -------------------------------------
#   fault (strace -e inject=...)                    what the file ends as
inject_cases=(
  "write:error=EIO:when=1                            failed"
  "write:error=ENOSPC:when=1                         failed"
  "fsync:error=EIO:when=1                            failed"
  "fchmod:error=EPERM:when=1                         failed"
  "rename,renameat,renameat2:error=EXDEV             failed"
  "rename,renameat,renameat2:error=EBUSY             failed"
  "write:signal=KILL:when=1                          killed"
  "fsync:signal=KILL:when=1                          killed"
  "rename,renameat,renameat2:signal=KILL:when=1      killed"
  "fsync:signal=KILL:when=2                          repaired"
)
if ! have strace; then
  echo "SKIP: strace is missing, system call faults are not injected"
elif ldd "$TOOL" 2>/dev/null | grep -q 'libasan\|libubsan'; then
  echo "SKIP: system call faults are injected into a build without sanitizers only," \
    "whose runtime makes system calls of its own and stops under strace"
else
  for row in "${inject_cases[@]}"; do
    read -r fault outcome <<<"$row"
    begin "inject $fault"
    bytes "$long" > "$work/x.tic"
    was=$(identity x.tic)
    run_with strace -f -qq -o /dev/null -e inject="$fault"
    case $outcome in
      failed)
        expect_untouched x.tic "$was"
        expect_names x.tic ;;
      killed)
        [ "$status" -eq 137 ] || fail "expected a kill, status $status"
        expect_bytes x.tic "$long"
        expect_identity x.tic "$was"
        names=$(cd "$work" && find . -mindepth 1 -maxdepth 1 ! -name x.tic -printf '%f\n')
        case $names in ''|x.tic.*.tmp) ;; *) fail "left behind: $names" ;; esac ;;
      repaired)
        [ "$status" -eq 137 ] || fail "expected a kill, status $status"
        expect_bytes x.tic "$fixed"
        expect_names x.tic ;;
    esac
    end
  done

  # The second of two files fails to be written; the first is repaired.
  begin "second write fails"
  bytes "$long" > "$work/a.tic"
  bytes "$long" > "$work/b.tic"
  run_with strace -f -qq -o /dev/null -e inject=write:error=EIO:when=2
  [ "$(printf '%s\n' "$report" | grep -c '^! failed to write file$')" = 1 ] ||
    fail "expected one failed write: $report"
  [ "$(cat "$work/a.tic" "$work/b.tic" | cmp -s - <(bytes "$fixed, $long") ||
       cat "$work/b.tic" "$work/a.tic" | cmp -s - <(bytes "$fixed, $long"); echo $?)" = 0 ] ||
    fail "expected one file repaired and one untouched"
  expect_names a.tic b.tic
  end
fi

# --- A full disk and a file size limit -------------------------------------
# A tmpfs of 64 KiB holds the 48 KiB file but not a second copy of it.
begin "disk full"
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
end

# Over the file size limit a write fails instead of killing the run.
begin "file size limit"
bytes "$long" > "$work/x.tic"
was=$(identity x.tic)
run_with prlimit --fsize=300
expect_untouched x.tic "$was"
expect_names x.tic
end

# --- Files that must not be written ----------------------------------------
# A file without any write permission bit is not written, even by root.
begin "read-only file as root"
bytes "$long" > "$work/x.tic"
chmod 444 "$work/x.tic"
was=$(identity x.tic)
run_with
expect_untouched x.tic "$was"
expect_names x.tic
end

# A file the running user may not write is refused before anything is made.
begin "file the user may not write"
bytes "$long" > "$work/x.tic"
chmod 777 "$work"
was=$(identity x.tic)
run_with "${nobody[@]}"
expect_untouched x.tic "$was"
expect_names x.tic
end

# The new content is written beside the file first, so a file in a
# directory the user may not add to is refused, not overwritten unsafely.
begin "writable file in a directory the user may not write"
bytes "$long" > "$work/x.tic"
chown 65534:65534 "$work/x.tic"
was=$(identity x.tic)
run_with "${nobody[@]}"
expect_untouched x.tic "$was"
expect_names x.tic
end

# An immutable file is refused like a read-only one.
begin "immutable file"
bytes "$long" > "$work/x.tic"
if chattr +i "$work/x.tic" 2>/dev/null; then
  was=$(identity x.tic)
  run_with
  chattr -i "$work/x.tic"
  expect_untouched x.tic "$was"
  expect_names x.tic
else
  skip "this file system has no immutable attribute"
fi
end

# A file on a read-only mount is refused like a read-only one.
begin "read-only mount"
bytes "$long" > "$work/x.tic"
report=$(unshare -m bash -c 'mount --bind -o ro "$1" "$1" && cd "$1" && "$2"' - "$work" "$TOOL")
status=$?
expect_report x.tic fixed '! failed to write file'
expect_bytes x.tic "$long"
expect_names x.tic
end

# --- Links and owners -------------------------------------------------------
# The link stays a link and its target, which no run would visit itself,
# gets the repaired content.
begin "symbolic link"
bytes "$long" > "$work/target.dat"
ln -s target.dat "$work/link.tic"
run_with
expect_report link.tic fixed
expect_bytes target.dat "$fixed"
[ -L "$work/link.tic" ] || fail "link.tic is no longer a link"
expect_names link.tic target.dat
end

# A link to another file system repairs its target there, with no file
# left behind on either side.
begin "symbolic link to another file system"
bytes "$long" > "$work/x.dat"
report=$(unshare -m bash -c '
  mkdir "$1/mnt" && mount -t tmpfs none "$1/mnt" && cp "$1/x.dat" "$1/mnt/x.dat" &&
  ln -s "$1/mnt/x.dat" "$1/link.tic" && cd "$1" && "$2" &&
  cmp -s "$1/mnt/x.dat" <(perl -e "binmode STDOUT; print $3") && echo repaired &&
  ls -A "$1/mnt" | sed "s/^/mnt: /"' - "$work" "$TOOL" "$fixed")
status=$?
expect_report link.tic fixed repaired 'mnt: x.dat'
end

# Links that lead nowhere are read failures, and stay as they are.
begin "dangling link and link loop"
ln -s missing.dat "$work/dangling.tic"
ln -s loop2.tic "$work/loop1.tic"
ln -s loop1.tic "$work/loop2.tic"
run_with
expect_report dangling.tic '! failed to read file' loop1.tic '! failed to read file' \
  loop2.tic '! failed to read file'
expect_names dangling.tic loop1.tic loop2.tic
end

# Both names of a hard-linked file see the repaired content.
begin "hard link"
bytes "$long" > "$work/x.tic"
ln "$work/x.tic" "$work/other.dat"
was=$(identity x.tic)
run_with
expect_report x.tic fixed
expect_bytes x.tic "$fixed"
expect_bytes other.dat "$fixed"
expect_identity x.tic "$was"
expect_names x.tic other.dat
end

# A file of another user that the runner may write keeps its owner.
begin "file of another owner, run by a user"
bytes "$long" > "$work/x.tic"
chown 1234:1234 "$work/x.tic"
chmod 666 "$work/x.tic"
chmod 777 "$work"
was=$(identity x.tic)
run_with "${nobody[@]}"
expect_report x.tic fixed
expect_bytes x.tic "$fixed"
expect_identity x.tic "$was"
expect_names x.tic
end

# Root gives the new file the owner and group of the old one.
begin "file of another owner, run by root"
bytes "$long" > "$work/x.tic"
chown 1234:4321 "$work/x.tic"
chmod 640 "$work/x.tic"
run_with
expect_report x.tic fixed
expect_bytes x.tic "$fixed"
expect_mode_owner x.tic "640 1234:4321"
expect_names x.tic
end

# --- Permission bits under any umask ----------------------------------------
for mask in 000 077; do
  for mode in 600 640 755; do
    # The permission bits survive whatever the umask of the run.
    begin "mode $mode under umask $mask"
    bytes "$long" > "$work/x.tic"
    chmod "$mode" "$work/x.tic"
    run_with bash -c 'umask "$0"; exec "$1"' "$mask"
    expect_report x.tic fixed
    expect_bytes x.tic "$fixed"
    expect_mode_owner x.tic "$mode 0:0"
    expect_names x.tic
    end
  done
done

# --- A kill at the first sign of writing a large file -----------------------
# A kill in the middle of a large rewrite leaves the old file or the whole
# new one, and at most a temporary file.
begin "killed while writing a large file"
perl -e 'binmode STDOUT; my $l = ("q" x 299) . "\r\n"; print $l x 400000' > "$work/big.tic"
cp "$work/big.tic" "$work/../ticfix-big-original.$$"
(cd "$work" && exec "$TOOL" > /dev/null) &
pid=$!
for _ in $(seq 1 2000); do
  compgen -G "$work/*.tmp" > /dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.005
done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
if cmp -s "$work/big.tic" "$work/../ticfix-big-original.$$"; then
  :
elif ! perl -ne 'BEGIN { $/ = "\r\n" } exit 1 unless $_ eq ("q" x 254) . "\r\n"' "$work/big.tic"; then
  fail "big.tic is neither the original nor completely repaired"
fi
rm -f "$work/../ticfix-big-original.$$"
names=$(cd "$work" && find . -mindepth 1 -maxdepth 1 ! -name big.tic -printf '%f\n')
case $names in ''|big.tic.*.tmp) ;; *) fail "left behind: $names" ;; esac
end

finish
