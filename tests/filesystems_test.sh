#!/usr/bin/env bash
# Makes each file system this machine can make (loop images of ext4, xfs and
# btrfs; exFAT, FAT and NTFS through FUSE; bindfs; sshfs to an sshd of its
# own on 127.0.0.1), runs the tool there, and checks what it keeps: a
# repaired file, a clean file untouched, a hard-linked file, a run killed at
# its first rename, a run stopped during its flush, and, where times are
# whole seconds, a rewrite of the same size meanwhile. Where the file system
# decides what the tool cannot (no hard links, no owner or mode bits, links
# it does not show), the row checks what really happens. A file system this
# machine cannot make is reported with a SKIP line.
# The suite runs in a mount and process namespace of its own, with every
# image on a tmpfs there: when it ends, however it ends, every mount, loop
# device, FUSE daemon and sshd of it goes with it.
# Usage: filesystems_test.sh TOOL
set -u
. "$(dirname "$0")/lib.sh"
use_tool "$1"

if [ -z "${TICFIX_FS_NAMESPACE:-}" ]; then
  case_name="file systems"
  if [ "$(id -u)" -ne 0 ]; then
    skip "needs root, to mount in a namespace of its own"
    finish
    exit
  fi
  probe=$(mktemp -d)
  refused=$(unshare -m -p -f --kill-child --mount-proc mount -t tmpfs -o size=1m none "$probe" 2>&1)
  mounted=$?
  rmdir "$probe"
  if [ "$mounted" -ne 0 ]; then
    skip "needs the right to mount in a namespace of its own (unshare -m -p), refused: $refused"
    finish
    exit
  fi
  # The suite starts afresh in the namespace, making its own stand-ins.
  drop_stand_ins
  TICFIX_FS_NAMESPACE=1 exec unshare -m -p -f --kill-child --mount-proc "$BASH" "$0" "$1"
fi

clean='"short\r\n" x 3, "last\r\n"'

base=$(mktemp -d "${TMPDIR:-/tmp}/ticfix-fs.XXXXXX")
mount -t tmpfs -o size=1g,mode=755 none "$base" || exit 1
trap 'cd / && umount -R "$base" 2>/dev/null; rm -rf "$base"' EXIT

# --- Making the file systems --------------------------------------------------
# The tools each kind needs, each with the package that brings it.
tools_of() {
  case $1 in
    ext4) echo mkfs.ext4:e2fsprogs losetup:mount ;;
    xfs) echo mkfs.xfs:xfsprogs losetup:mount ;;
    btrfs) echo mkfs.btrfs:btrfs-progs losetup:mount ;;
    exfat) echo mkfs.exfat:exfatprogs mount.exfat-fuse:exfat-fuse losetup:mount ;;
    fat) echo mkfs.vfat:dosfstools fusefat:fusefat fusermount:fuse3 ;;
    ntfs) echo mkntfs:ntfs-3g ntfs-3g:ntfs-3g fusermount:fuse3 ;;
    bindfs | bindfs-cached) echo bindfs:bindfs fusermount:fuse3 ;;
    overlay) echo mount:mount ;;
    sshfs) echo sshfs:sshfs /usr/sbin/sshd:openssh-server ssh-keygen:openssh-client \
      fusermount:fuse3 ;;
  esac
}

# What this machine lacks for a file system of KIND, if anything.
missing_for() {
  local need
  for need in $(tools_of "$1"); do
    have "${need%%:*}" || { echo "needs ${need%%:*} (${need#*:})"; return; }
  done
  case $1 in
    ext4 | xfs | btrfs | exfat) losetup -f >/dev/null 2>&1 || echo "needs a free loop device" ;;
    *) [ -c /dev/fuse ] || echo "needs /dev/fuse" ;;
  esac
}

# An sshd of this suite's own on a free high port of 127.0.0.1, which lets
# in only the key made here; sets $port. Its log shows when it listens.
start_sshd() {
  local keys=$base/ssh
  mkdir -p "$keys" /run/sshd # sshd refuses to start without /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$keys/host" && ssh-keygen -q -t ed25519 -N '' -f "$keys/client" &&
    cp "$keys/client.pub" "$keys/authorized" || return
  port=$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(LocalAddr => "127.0.0.1",
    LocalPort => 0, Listen => 1)->sockport') || return
  /usr/sbin/sshd -D -e -f /dev/null -o ListenAddress=127.0.0.1 -o Port="$port" \
    -o HostKey="$keys/host" -o AuthorizedKeysFile="$keys/authorized" -o StrictModes=no \
    -o UsePAM=no -o PidFile=none -o 'Subsystem=sftp internal-sftp' 2> "$keys/log" &
  sshd=$!
  await 30 "sshd listening on port $port" "$alive"'
    open(my $log, "<", $ARGV[1]) or return 0; grep /^Server listening/, <$log>' \
    "$sshd" "$keys/log" || { cat "$keys/log"; return 1; }
}

# make_fs KIND DIR: makes a file system of KIND and mounts it on DIR; fails,
# saying why in $why, where it cannot. FUSE caches attributes
# unless told not to, and the checks look at them right after each run.
make_fs() {
  local img=$base/$1.img dir=$2 nocache=attr_timeout=0,entry_timeout=0,negative_timeout=0
  mkdir "$dir" || return
  {
    case $1 in
      ext4) truncate -s 64M "$img" && mkfs.ext4 -q -F "$img" && mount -o loop "$img" "$dir" ;;
      xfs) truncate -s 300M "$img" && mkfs.xfs -q "$img" && mount -o loop "$img" "$dir" ;;
      btrfs) truncate -s 128M "$img" && mkfs.btrfs -q "$img" && mount -o loop "$img" "$dir" ;;
      # exfat-fuse wants a block device: mount's loop device, cleared with it.
      exfat) truncate -s 16M "$img" && mkfs.exfat "$img" && mount -t exfat-fuse -o loop "$img" "$dir" ;;
      fat) truncate -s 8M "$img" && mkfs.vfat "$img" && fusefat -o rw+ "$img" "$dir" ;;
      ntfs) truncate -s 16M "$img" && mkntfs -F -Q "$img" && ntfs-3g "$img" "$dir" ;;
      # A file with two names in the lower layer, for row_lower_link.
      overlay) mkdir -p "$base"/overlay-{lower/linked,upper,work} &&
        bytes "$long" > "$base/overlay-lower/linked/x.tic" &&
        ln "$base/overlay-lower/linked/x.tic" "$base/overlay-lower/linked/other.dat" &&
        mount -t overlay -o "lowerdir=$base/overlay-lower,upperdir=$base/overlay-upper" \
          -o "workdir=$base/overlay-work,index=off" overlay "$dir" ;;
      bindfs) mkdir "$base/bindfs-source" && bindfs -o "$nocache" "$base/bindfs-source" "$dir" ;;
      # As users mount it: the kernel keeps attributes for a second.
      bindfs-cached) mkdir "$base/bindfs-cached-source" &&
        bindfs "$base/bindfs-cached-source" "$dir" ;;
      sshfs) mkdir "$base/sshfs-remote" && start_sshd &&
        sshfs -F /dev/null -p "$port" -o "$nocache,dir_cache=no,IdentityFile=$base/ssh/client" \
          -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes \
          "root@127.0.0.1:$base/sshfs-remote" "$dir" ;;
    esac
  } > "$base/make.log" 2>&1 && mountpoint -q "$dir" && return
  why="needs $1 made and mounted here, which failed: $(tail -n 3 "$base/make.log" | tr '\n' ' ')"
  return 1
}

unmount_fs() {
  case $1 in
    ext4 | xfs | btrfs | exfat | overlay) umount "$2" ;;
    *) fusermount -u "$2" ;;
  esac
  [ "$1" != sshfs ] || { kill "$sshd"; wait "$sshd"; }
}

# --- The rows ---------------------------------------------------------------
# A case of file system $fs works in a directory on it; what it keeps aside
# stays on the tmpfs.
begin_on() {
  TMPDIR=$base begin "$fs: $1"
  if ! { rmdir "$work" && work=$(mktemp -d "$mnt/case.XXXXXX"); }; then
    fail "no directory on $fs"
  fi
}

# The names in $work other than the files FILE..., and whether they are at
# most the temporary files a killed run may leave: one, or, where the file
# system has no unnamed files, one for each file of the group.
expect_leftovers_of_a_kill() {
  local most=1
  unnamed_files || most=$#
  expect_temp_files_at_most "$most" "$@"
}

# Each of the files FILE... is exactly as it was or completely repaired.
expect_old_or_repaired() {
  local name
  for name in "$@"; do
    cmp -s "$work/$name" <(bytes "$long") || cmp -s "$work/$name" <(bytes "$fixed") ||
      fail "$name is neither as it was nor completely repaired"
  done
}

# Each row starts with a sentence of what it shows.
row_repaired() {
  # A repaired file has its whole new content, its mode and owner where the
  # file system keeps them (elsewhere the one mode and owner it shows for
  # every file), and nothing beside it.
  bytes "$long" > "$work/x.tic"
  chmod 640 "$work/x.tic" 2>/dev/null
  chown 1234:4321 "$work/x.tic" 2>/dev/null
  was=$(stat -c '%a %u:%g' "$work/x.tic")
  run_with
  expect_report x.tic fixed
  expect_bytes x.tic "$fixed"
  expect_mode_owner x.tic "$was"
  expect_names x.tic
  case $modes in
    kept) [ "$was" = "640 1234:4321" ] || fail "the file system did not take mode and owner: $was" ;;
    none) [ "$was" != "640 1234:4321" ] || fail "the file system took mode and owner after all" ;;
  esac
}

row_clean() {
  # A file whose lines are short enough is not written: content, inode and
  # modification time stay as they were.
  bytes "$clean" > "$work/c.tic"
  was=$(stat -c '%i %y' "$work/c.tic")
  run_with
  expect_report c.tic
  expect_bytes c.tic "$clean"
  [ "$(stat -c '%i %y' "$work/c.tic")" = "$was" ] || fail "c.tic was written"
}

row_hard_link() {
  # A hard-linked file is overwritten in place, so that both names see the
  # repaired content; where the file system shows one link only (sshfs), the
  # rename splits the link: the name visited is repaired, the other keeps
  # the old content.
  bytes "$long" > "$work/x.tic"
  if ! ln "$work/x.tic" "$work/other.dat" 2>/dev/null; then
    skip "needs hard links, which $fs does not have"
    return
  fi
  was=$(stat -c %i "$work/x.tic")
  run_with
  expect_report x.tic fixed
  expect_bytes x.tic "$fixed"
  expect_names x.tic other.dat
  case $links in
    shown)
      expect_bytes other.dat "$fixed"
      [ "$(stat -c %i "$work/x.tic")" = "$was" ] || fail "x.tic is a new file, not written in place" ;;
    hidden)
      expect_bytes other.dat "$long"
      [ "$(stat -c %h "$work/other.dat")" = 1 ] || fail "other.dat shows $(stat -c %h "$work/other.dat") links" ;;
  esac
}

row_lower_link() {
  # A file whose two names live in the lower layer of an overlay is copied
  # up by the kernel at its first open for writing, under the name opened
  # alone: the link is split. The run sees the file change under it and
  # leaves it; the next one repairs the name visited by a rename, and the
  # other name keeps the old content.
  rmdir "$work" && work=$mnt/linked
  run_with
  expect_report x.tic fixed '! failed to write file'
  expect_bytes x.tic "$long"
  [ "$(stat -c %h "$work/x.tic")" = 1 ] || fail "x.tic shows $(stat -c %h "$work/x.tic") links"
  run_with
  expect_report x.tic fixed
  expect_bytes x.tic "$fixed"
  expect_bytes other.dat "$long"
  expect_names x.tic other.dat
}

row_kill() {
  # A run killed at its first rename leaves each file as it was or
  # repaired, and at most the temporary files the README names.
  if needs strace; then
    bytes_to "$long" "$work"/f{1..3}.tic
    run_with strace -f -qq -o /dev/null -e inject=rename,renameat,renameat2:signal=KILL:when=1
    [ "$status" -eq 137 ] || fail "expected a kill, status $status"
    expect_old_or_repaired f1.tic f2.tic f3.tic
    expect_leftovers_of_a_kill f1.tic f2.tic f3.tic
  fi
}

row_term() {
  # SIGTERM while the group is flushed: the commit has begun, so it is
  # finished, every file repaired and reported, nothing left beside them.
  if needs strace; then
    bytes_to "$long" "$work"/f{1..3}.tic
    if hold fsync 1; then
      kill -TERM "$(process_of "$held")"
      held_check "SIGTERM"
    fi
    held_end
    [ "$status" -eq 143 ] || fail "expected the end by SIGTERM, status $status"
    status=0
    expect_report f1.tic fixed f2.tic fixed f3.tic fixed
    for f in f1.tic f2.tic f3.tic; do expect_bytes "$f" "$fixed"; done
    expect_names f1.tic f2.tic f3.tic
  fi
}

row_rewrite() {
  # Times in whole seconds do not show a rewrite of the same size soon after
  # the read; the content read is confirmed before the rename, and the
  # other program's content is kept.
  if needs strace; then
    bytes "$long" > "$work/x.tic"
    if hold fsync 1; then
      perl -e 'open(my $f, "+<:raw", $ARGV[0]) or die "$!\n"; print $f "b" x -s $f' "$work/x.tic"
      held_check "the rewrite"
    fi
    held_end
    expect_report x.tic fixed '! failed to write file'
    expect_bytes x.tic "'b' x $(bytes "$long" | wc -c)"
    expect_names x.tic
  fi
}

# rewrite_below NAME: another program rewrites NAME in $work (same size,
# all "b") in the directory below the view, where the run's lease cannot
# see it; where the view shows times in whole seconds (sshfs), it puts the
# time of the last change back as well, so that size and times are as read.
rewrite_below() {
  local below
  case $fs in
    sshfs) below=$base/sshfs-remote/${work##*/}/$1 ;;
    *) below=$base/$fs-source/${work##*/}/$1 ;;
  esac
  local was
  was=$(stat -c %Y "$below")
  perl -e 'open(my $f, "+<:raw", $ARGV[0]) or die "$!\n"; print $f "b" x -s $f' "$below"
  [ "$fs" != sshfs ] || touch -m -d "@$was" "$below"
}

row_rewrite_below() {
  # Another program rewrites the file (same size) in the directory below
  # the view, about 100 ms before the commit, while the kernel still holds
  # the attributes the read saw: the last look at the file asks the file
  # system itself, and the other program's content is kept.
  if needs strace; then
    bytes "$long" > "$work/x.tic"
    if hold_for=300000 hold fsync 1; then
      sleep 0.2
      rewrite_below x.tic
      held_check "the rewrite below"
    fi
    held_end
    expect_report x.tic fixed '! failed to write file'
    expect_bytes x.tic "'b' x $(bytes "$long" | wc -c)"
    expect_names x.tic
  fi
}

row_rewrite_unseen() {
  # Another program rewrites the file (same size) on the remote side soon
  # after the read, and sets its time back: neither the lease nor size and
  # times show it, and the content read is compared once more before the
  # rename, which keeps the other program's content.
  if needs strace; then
    bytes "$long" > "$work/x.tic"
    if hold fsync 1; then
      rewrite_below x.tic
      held_check "the rewrite on the remote side"
    fi
    held_end
    expect_report x.tic fixed '! failed to write file'
    expect_bytes x.tic "'b' x $(bytes "$long" | wc -c)"
    expect_names x.tic
  fi
}

# What each file system keeps, and the rows that show it there:
#   modes: whether it keeps a mode and owner given (kept), shows one for
#   every file (none), or keeps them for root only (sshfs: the remote side's);
#   links: whether it shows hard links (shown), takes them but shows one link
#   only (hidden), or has none (none).
#   kind    modes  links   rows
filesystems=(
  "ext4     kept   shown   repaired clean hard_link kill term"
  "xfs      kept   shown   repaired clean hard_link kill term"
  "btrfs    kept   shown   repaired clean hard_link kill term"
  "exfat    none   none    repaired clean hard_link kill term rewrite"
  "fat      none   none    repaired clean hard_link kill term"
  "ntfs     none   shown   repaired clean hard_link kill term"
  "overlay  kept   shown   repaired clean hard_link kill term lower_link"
  "bindfs   kept   shown   repaired clean hard_link kill term"
  "bindfs-cached kept shown repaired rewrite_below"
  "sshfs    kept   hidden  repaired clean hard_link kill term rewrite rewrite_unseen"
)
for line in "${filesystems[@]}"; do
  read -r fs modes links rows <<<"$line"
  case_name=$fs
  why=$(missing_for "$fs")
  [ -z "$why" ] || { skip "$why"; continue; }
  mnt=$base/$fs
  make_fs "$fs" "$mnt" || { skip "$why"; continue; }
  echo "== $fs: mounted as $(findmnt -n -o FSTYPE "$mnt")"
  for row in $rows; do
    begin_on "$row"
    "row_$row"
    end
  done
  cd / && unmount_fs "$fs" "$mnt"
done

finish
