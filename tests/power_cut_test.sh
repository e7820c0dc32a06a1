#!/usr/bin/env bash
# Shows that a power cut at any moment of a run leaves every file old or
# repaired, every file reported fixed repaired, and nothing a rerun builds
# on half written. A recording disk (a FUSE file behind a loop device) logs
# each write and flush of a run on ext4, xfs and btrfs; each crash state, at
# every flush and torn between two, is rebuilt from the log, mounted (the
# file system recovers as after a power cut) and checked: every name holds
# its old or its repaired bytes (or, overwritten in place, neither beside a
# repaired copy); every name whose "fixed" came after a flush the
# state holds is repaired; a rerun there repairs every name or refuses it
# for its copy, and never reports fixed for a file it read half written.
# Two controls, the tool with its flushes turned off and a rewrite in Perl
# without any flush, must fail these checks, or the suite fails.
# Runs in a mount and process namespace of its own, with every image on a
# tmpfs there, so that every mount, loop device and recording disk of it
# goes when it ends, however it ends.
# Usage: power_cut_test.sh TOOL DYNAMIC_TOOL NO_SYNC_SHIM [RECORDING_DISK]
#   TICFIX_POWER_CUT_SEED   the seed of the torn states (printed; 27 unless set)
#   TICFIX_POWER_CUT_FS     the file systems (ext4 xfs btrfs unless set)
#   TICFIX_POWER_CUT_ONLY   one run of the table below, as "tool linked"
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
use_tool "$1"
DYNAMIC=$(realpath "$2")
NO_SYNC=$(realpath "$3")
DISK=${4:-}
states_pl=$here/crash_states.pl
seed=${TICFIX_POWER_CUT_SEED:-27}

# What the whole suite needs, if anything is missing.
missing() {
  if [ -z "$DISK" ] || [ ! -x "$DISK" ]; then
    echo "needs libfuse3 (libfuse3-dev, found by pkg-config) to build the recording disk"
  elif ! plain_build; then
    # A sanitizer's runtime must come first in a program and refuses the
    # control's preloaded shim; the disk's states are the same for any build.
    echo "needs a build without sanitizers"
  elif [ "$(id -u)" -ne 0 ] || ! unshare -m -p -f --kill-child --mount-proc true 2>/dev/null; then
    echo "needs root and the right to mount in a namespace of its own (unshare -m -p)"
  elif [ ! -c /dev/fuse ] || { ! have fusermount3 && ! have fusermount; }; then
    echo "needs /dev/fuse and fusermount (fuse3)"
  elif ! losetup -f > /dev/null 2>&1; then
    echo "needs a free loop device"
  fi
}

if [ -z "${TICFIX_POWER_CUT_NAMESPACE:-}" ]; then
  case_name="power cuts"
  why=$(missing)
  if [ -n "$why" ]; then
    skip "$why"
    finish
    exit
  fi
  # The suite starts afresh in the namespace, making its own stand-ins.
  drop_stand_ins
  TICFIX_POWER_CUT_NAMESPACE=1 exec unshare -m -p -f --kill-child --mount-proc \
    "$BASH" "$0" "$1" "$DYNAMIC" "$NO_SYNC" "$DISK"
fi
preloadable NO_SYNC
fusermount=fusermount3
have fusermount3 || fusermount=fusermount

base=$(mktemp -d "${TMPDIR:-/tmp}/ticfix-power.XXXXXX")
mount -t tmpfs -o size=2g,mode=755 none "$base" || exit 1
disk_pid=
# The file system on the loop device first, then the recording disk under
# it, then the rest.
cleanup() {
  cd / || return
  umount "$base/mnt" "$base/state" 2>/dev/null
  [ -z "$disk_pid" ] || { $fusermount -u -z "$base/disk" 2>/dev/null; kill "$disk_pid" 2>/dev/null; wait "$disk_pid"; }
  umount -R "$base" 2>/dev/null
  rm -rf "$base"
}
trap cleanup EXIT
# As the first process of its namespace the shell gets only the signals it
# handles: a stop ends it, through the cleanup.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$base/disk" "$base/mnt" "$base/state"
echo "seed of the torn states: $seed (TICFIX_POWER_CUT_SEED)"

# --- The workloads ------------------------------------------------------------
# make_workload KIND DIR EXPECT: writes the files of workload KIND into DIR,
# and into EXPECT the manifest and each name's old and repaired bytes. The
# repaired bytes are worked out here, from lines that are plain letters
# ended by CR LF, by the rule the README gives.
make_workload() {
  perl -e '
    use strict; use warnings;
    my ($kind, $dir, $expect, $seed) = @ARGV;
    srand $seed;
    open(my $manifest, ">", "$expect/manifest") or die "$!\n";
    # Lines of up to LONGEST bytes; a first line too long, where LONGEST
    # allows one, so that the file needs repair.
    sub content {
      my ($bytes, $longest) = @_;
      my $text = $longest > 254 ? "x" x 300 . "\r\n" : "";
      while (length $text < $bytes) {
        my $letter = chr(97 + int rand 26);
        $text .= $letter x (20 + int rand($longest - 19)) . "\r\n";
      }
      return $text;
    }
    sub repaired { join "", map { substr($_, 0, 254) . "\r\n" } grep { length } split /\r\n/, shift }
    sub put {
      my ($name, $bytes) = @_;
      open(my $f, ">:raw", "$dir/$name") or die "$name: $!\n";
      print $f $bytes;
      close $f or die "$name: $!\n";
    }
    sub expect {
      my ($name, $kind, $file, $old, $new) = @_;
      print $manifest "$name $kind $file\n";
      for (["old", $old], ["new", $new]) {
        open(my $f, ">:raw", "$expect/$name.$_->[0]") or die "$!\n";
        print $f $_->[1];
        close $f or die "$!\n";
      }
    }
    sub plain {
      my ($name, $bytes, $longest) = @_;
      my $old = content($bytes, $longest);
      put($name, $old);
      expect($name, "plain", $name, $old, repaired($old));
    }
    sub clean {
      my ($name) = @_;
      my $old = content(1000 + int rand 3000, 254);
      put($name, $old);
      expect($name, "clean", $name, $old, $old);
    }
    if ($kind eq "many") {
      # More files than one group holds, clean files among them, and a
      # symbolic link to a file of another name.
      plain(sprintf("f%03d.tic", $_), 500 + int rand 3500, 400) for 1 .. 300;
      clean(sprintf("c%02d.tic", $_)) for 1 .. 10;
      my $old = content(3000, 400);
      put("target.dat", $old);
      symlink("target.dat", "$dir/link.tic") or die "$!\n";
      expect("link.tic", "symlink", "target.dat", $old, repaired($old));
    } elsif ($kind eq "large") {
      plain("large.tic", 16 << 20, 600);
      clean("clean.tic");
    } elsif ($kind eq "linked") {
      # One file under two names: overwritten in place.
      my $old = content(4 << 20, 600);
      put("pair.tic", $old);
      link("$dir/pair.tic", "$dir/twin.tic") or die "$!\n";
      expect($_, "linked", "pair", $old, repaired($old)) for "pair.tic", "twin.tic";
      clean("clean.tic");
    } else {
      die "no workload $kind\n";
    }
  ' "$@" "$seed"
}

# --- Recording a run ----------------------------------------------------------
# make_image FS IMAGE: a fresh file system of kind FS on the plain file
# IMAGE (never through the recording disk: formatting is not a run).
make_image() {
  case $1 in
    ext4) truncate -s 96M "$2" && mkfs.ext4 -q -F "$2" ;;
    xfs) truncate -s 300M "$2" && mkfs.xfs -q "$2" ;;
    btrfs) truncate -s 128M "$2" && mkfs.btrfs -q "$2" ;;
  esac > "$base/make.log" 2>&1
}

mount_options() {
  case $1 in
    # Each state is a copy of one file system: the same UUID every time.
    xfs) echo loop,nouuid ;;
    *) echo loop ;;
  esac
}

count() { tr -d ' \n' < "$base/disk/count"; }

# record FS WORKLOAD RUNNER...: formats an image, puts it behind the
# recording disk, mounts it, makes the workload, flushes it, and runs
# RUNNER in it with its report stamped; leaves in the directory $rec the
# image as formatted (base.img), the log, the expected bytes, the stamped
# report, and the records the run spans (from, and to, set by
# stop_recording).
record() {
  local fs=$1 workload=$2
  shift 2
  mkdir "$rec/expect" || return
  make_image "$fs" "$rec/disk.img" || { fail "mkfs.$fs failed: $(tail -n 3 "$base/make.log")"; return 1; }
  cp --sparse=always "$rec/disk.img" "$rec/base.img"
  "$DISK" "$rec/disk.img" "$rec/log" "$base/disk" 2> "$rec/disk.err" &
  disk_pid=$!
  if ! await 30 "the recording disk" "$alive"' system("mountpoint", "-q", $ARGV[1]) == 0' \
    "$disk_pid" "$base/disk"; then
    cat "$rec/disk.err"
    stop_recording
    return 1
  fi
  if ! mount -o "$(mount_options "$fs")" "$base/disk/disk" "$base/mnt" 2> "$rec/mount.err"; then
    fail "$fs could not be mounted on the recording disk: $(cat "$rec/mount.err")"
    stop_recording
    return 1
  fi
  # Buffered, so that a flush of the block layer reaches the disk as fsync.
  if [ "$(losetup -n -O DIO -j "$base/disk/disk" | tr -d ' ')" != 0 ]; then
    fail "the loop device on the recording disk does direct I/O"
    stop_recording
    return 1
  fi
  if ! { mkdir "$base/mnt/w" && make_workload "$workload" "$base/mnt/w" "$rec/expect" &&
    sync -f "$base/mnt"; }; then
    fail "the workload could not be made"
    stop_recording
    return 1
  fi
  count > "$rec/from"
  (cd "$base/mnt/w" && "$@" | perl "$states_pl" stamp "$base/disk/count" > "$rec/stamped")
  stop_recording
}

# The records of the run end with the unmount: a power cut right after the
# run, before the system wrote everything out, is a power cut too.
stop_recording() {
  umount "$base/mnt" 2>/dev/null
  # The loop device goes with its last user, the mount, a moment later.
  await 30 "the loop device's end" 'qx(losetup -j $ARGV[0]) eq ""' "$base/disk/disk"
  count > "$rec/to"
  $fusermount -u "$base/disk" && wait "$disk_pid"
  disk_pid=
}

# --- Checking each crash state ------------------------------------------------
# check_states FS TORN: builds each state of the run in $rec (the flush
# points, and TORN times two torn states in each span between flushes),
# mounts it, checks it and runs the tool there again. Every fault found is
# a line "CHECK: STATE: what" in $rec/faults (CHECK is whole, durable or
# rerun); $states is the number of states checked.
check_states() {
  local fs=$1 torn=$2 last kind arg end state
  if ! perl "$states_pl" durable "$rec/log" "$rec/stamped" > "$rec/durable" ||
    ! perl "$states_pl" plan "$rec/log" "$(cat "$rec/from")" "$(cat "$rec/to")" "$seed" "$torn" \
      > "$rec/plan"; then
    fail "no plan of the states"
    return 1
  fi
  cp --sparse=always "$rec/base.img" "$rec/current"
  : > "$rec/faults"
  states=0
  while read -r last kind arg end; do
    state="flush $last"
    [ "$kind" = flush ] || state="$state + $kind $arg of the pieces to record $end"
    states=$((states + 1))
    perl "$states_pl" build "$rec/log" "$rec/current" "$rec/state.img" "$last" "$kind" "$arg" "$end" ||
      { fail "state $state could not be built"; return 1; }
    if ! mount -o "$(mount_options "$fs")" "$rec/state.img" "$base/state" 2> "$rec/mount.err"; then
      echo "whole: $state: the file system does not mount: $(cat "$rec/mount.err")" >> "$rec/faults"
      rm -f "$rec/state.img"
      continue
    fi
    {
      perl "$states_pl" check "$base/state/w" "$rec/expect" "$rec/durable" "$last" "$rec/torn"
      (cd "$base/state/w" && "$TOOL" > "$rec/rerun")
      perl "$states_pl" rerun "$base/state/w" "$rec/expect" "$rec/torn" "$rec/rerun"
    } | STATE=$state perl -pe 's/^(\w+)\t/$1: $ENV{STATE}: /' >> "$rec/faults"
    umount "$base/state"
    rm -f "$rec/state.img"
  done < "$rec/plan"
}

# The states that failed CHECK.
failed_states() { grep "^$1: " "$rec/faults" | cut -d: -f2 | sort -u | grep -c .; }

# What is missing for file system FS, if anything.
missing_for() {
  have "mkfs.$1" || { echo "needs mkfs.$1 ($(
    case $1 in ext4) echo e2fsprogs ;; xfs) echo xfsprogs ;; btrfs) echo btrfs-progs ;; esac))"; return; }
  grep -qw "$1" /proc/filesystems || modprobe "$1" 2>/dev/null || grep -qw "$1" /proc/filesystems ||
    echo "needs the kernel's $1"
}

# The runners: the tool, and the controls, which rewrite without making
# anything durable: the tool with every flush a no-op that succeeds, and a
# rewrite in place as a Perl script does it.
run_tool() { "$TOOL"; }
run_no_sync() { LD_PRELOAD=$NO_SYNC "$DYNAMIC"; }
run_perl() {
  perl -e '$| = 1;
    for my $name (glob "*.tic") {
      print "$name\n";
      open(my $in, "<:raw", $name) or next;
      my $old = do { local $/; <$in> };
      my $new = join "", map { substr($_, 0, 254) . "\r\n" } grep { length } split /\r\n/, $old;
      next if $new eq $old;
      print "fixed\n";
      open(my $out, "+<:raw", $name) or next;
      print $out $new;
      truncate $out, length $new;
    }'
}

# The runs on each file system: the runner, the workload, TORN times two
# torn states in each span between two flushes, and for a control the
# check that it must fail (on every file system: both report files fixed
# that the disk does not hold yet).
#   runner    workload  torn  must fail
runs=(
  "tool       many      1     -"
  "tool       large     3     -"
  "tool       linked    3     -"
  "no_sync    many      1     durable"
  "perl       many      1     durable"
)
# check_run: records RUNNER on $fs with WORKLOAD, checks its crash states
# and prints what they showed; a control must fail its check.
check_run() {
  local faults at_flushes
  record "$fs" "$workload" "run_$runner" || return
  faults=$(perl "$states_pl" reported "$rec/expect" "$rec/stamped")
  [ -z "$faults" ] || { fail "the run recorded did not repair its files: $faults"; return; }
  check_states "$fs" "$torn" || return
  at_flushes=$(grep -c ' flush ' "$rec/plan")
  echo "== $fs, $runner, $workload: $states crash states checked ($at_flushes at flushes," \
    "$((states - at_flushes)) torn), records $(cat "$rec/from")-$(cat "$rec/to");" \
    "states failing: whole $(failed_states whole), durable $(failed_states durable)," \
    "rerun $(failed_states rerun)"
  if [ "$must_fail" = - ]; then
    [ ! -s "$rec/faults" ] || fail "$(wc -l < "$rec/faults") faults, the first:
$(head -n 5 "$rec/faults")"
  elif [ "$(failed_states "$must_fail")" -eq 0 ]; then
    fail "the control passed the $must_fail check: it cannot tell a run that makes nothing durable"
  else
    echo "   the control fails, as it must; the first: $(grep -m 1 "^$must_fail: " "$rec/faults")"
  fi
}

for fs in ${TICFIX_POWER_CUT_FS:-ext4 xfs btrfs}; do
  case_name="power cuts, $fs"
  why=$(missing_for "$fs")
  [ -z "$why" ] || { skip "$why"; continue; }
  for line in "${runs[@]}"; do
    read -r runner workload torn must_fail <<<"$line"
    [ -z "${TICFIX_POWER_CUT_ONLY:-}" ] || [ "$runner $workload" = "$TICFIX_POWER_CUT_ONLY" ] ||
      continue
    # What a run keeps aside (images, log, states) is on the tmpfs.
    TMPDIR=$base begin "$fs, $runner, $workload"
    rec=$aside
    check_run
    end
  done
done

finish
