#!/usr/bin/env bash
# Repairs files that carry more than their content (links, owners, modes,
# extended attributes, access control lists) and checks that the repaired
# file still carries all of it, or, where it cannot, that it was rewritten
# in place without losing any of it.
# Usage: files_test.sh TOOL
set -u
. "$(dirname "$0")/lib.sh"
use_tool "$1"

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
if needs mount; then
  bytes "$long" > "$work/x.dat"
  report=$(unshare -m bash -c '
    mkdir "$1/mnt" && mount -t tmpfs none "$1/mnt" && cp "$1/x.dat" "$1/mnt/x.dat" &&
    ln -s "$1/mnt/x.dat" "$1/link.tic" && cd "$1" && "$2" &&
    cmp -s "$1/mnt/x.dat" <(perl -e "binmode STDOUT; print $3") && echo repaired &&
    ls -A "$1/mnt" | sed "s/^/mnt: /"' - "$work" "$TOOL" "$fixed")
  status=$?
  expect_report link.tic fixed repaired 'mnt: x.dat'
fi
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

# A file of another user that the runner may write keeps its owner (it is
# overwritten in place). A set-id file of another user is left as it was,
# since the write would clear its set-id bits and only the owner may set
# them again.
#   mode  report                          bytes after
other_owner_cases=(
  "666   fixed                           fixed"
  "6777  fixed,!_failed_to_write_file    long"
)
for row in "${other_owner_cases[@]}"; do
read -r mode lines after <<<"$row"
begin "file of another owner, mode $mode, run by a user"
if needs root; then
  bytes "$long" > "$work/x.tic"
  chown 1234:1234 "$work/x.tic"
  chmod "$mode" "$work/x.tic"
  chmod 777 "$work"
  was=$(identity x.tic)
  run_with "${nobody[@]}"
  IFS=, read -r -a want <<<"${lines//_/ }"
  expect_report x.tic "${want[@]}"
  if [ "$after" = fixed ]; then expect_bytes x.tic "$fixed"; else expect_bytes x.tic "$long"; fi
  expect_identity x.tic "$was"
  expect_names x.tic
fi
end
done

# Root gives the new file the owner and group of the old one.
begin "file of another owner, run by root"
if needs root; then
  bytes "$long" > "$work/x.tic"
  chown 1234:4321 "$work/x.tic"
  chmod 640 "$work/x.tic"
  run_with
  expect_report x.tic fixed
  expect_bytes x.tic "$fixed"
  expect_mode_owner x.tic "640 1234:4321"
  expect_names x.tic
fi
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
    expect_mode_owner x.tic "$mode $(id -u):$(id -g)"
    expect_names x.tic
    end
  done
done

# --- Links of other users ---------------------------------------------------
# A link is followed only when it belongs to the running user or to the
# owner of the file it leads to: a link planted by another user never makes
# root rewrite a file of a third party.
begin "link of another user to a file of root"
if needs root; then
  bytes "$long" > "$work/root.dat"
  ln -s root.dat "$work/x.tic"
  chown -h 65534:65534 "$work/x.tic"
  bytes "$long" > "$work/theirs.dat"
  chown 65534:65534 "$work/theirs.dat"
  ln -s theirs.dat "$work/y.tic"
  chown -h 65534:65534 "$work/y.tic"
  # The first link of a chain is root's own, the next one another user's.
  ln -s hop.lnk "$work/chain.tic"
  ln -s root.dat "$work/hop.lnk"
  chown -h 65534:65534 "$work/hop.lnk"
  # A directory link of another user on the way counts as well.
  ln -s . "$work/proj"
  chown -h 65534:65534 "$work/proj"
  ln -s proj/root.dat "$work/via.tic"
  run_with
  expect_report x.tic '! failed to read file' y.tic fixed chain.tic '! failed to read file' \
    via.tic '! failed to read file'
  expect_bytes root.dat "$long"
  expect_bytes theirs.dat "$fixed"
  [ -L "$work/x.tic" ] || fail "x.tic is no longer a link"
  [ -L "$work/y.tic" ] || fail "y.tic is no longer a link"
fi
end

# --- Extended attributes and access control lists ---------------------------
# attrs_of FILE: the attributes, the ACL and the mode, as one text.
attrs_of() {
  # A file without attributes leaves grep nothing to print: the mode follows
  # all the same.
  (cd "$work" && getfattr -d -m - --absolute-names "$1" 2>/dev/null | grep -v '^#'
    getfacl -c "$1" 2>/dev/null && stat -c '%a %u:%g' "$1")
}

# expect_attrs NAME WAS: NAME carries exactly the attributes WAS lists.
expect_attrs() {
  local now
  now=$(attrs_of "$1")
  [ "$now" = "$2" ] || fail "attributes of $1 were:
$2
now:
$now"
}

# prepare_attributes: a file with a user attribute and an ACL whose group
# entry (---) is narrower than its mask (rw-), so that losing the ACL would
# grant the group write access.
prepare_attributes() {
  bytes "$long" > "$work/x.tic"
  setfattr -n user.origin -v "scanner 7" "$work/x.tic" 2>/dev/null &&
    setfacl -m u:nobody:rw,g::--- "$work/x.tic" 2>/dev/null
}

# The repaired file keeps every attribute, its ACL and its mode.
begin "user attribute and ACL kept"
if needs setfattr setfacl getfattr getfacl; then
  if prepare_attributes; then
    was=$(attrs_of x.tic)
    run_with
    expect_report x.tic fixed
    expect_bytes x.tic "$fixed"
    expect_attrs x.tic "$was"
    expect_names x.tic
  else
    skip "needs a file system that takes user attributes and ACLs"
  fi
fi
end

# A umask that takes the owner's write bit from the new file does not keep
# its owner from giving it the attributes: a user's own file is renamed over
# as ever, with them.
for mask in 0200 0277; do
  begin "user attribute kept by a rename under umask $mask, run by the owner"
  if needs root setfattr getfattr; then
    bytes "$long" > "$work/x.tic"
    if setfattr -n user.origin -v "scanner 7" "$work/x.tic" 2>/dev/null; then
      chown 65534:65534 "$work/x.tic" "$work"
      chmod 644 "$work/x.tic"
      was=$(identity x.tic)
      run_with bash -c 'umask "$0"; exec "$@"' "$mask" "${nobody[@]}"
      expect_report x.tic fixed
      expect_bytes x.tic "$fixed"
      [ "$(getfattr --only-values -n user.origin "$work/x.tic" 2>/dev/null)" = "scanner 7" ] ||
        fail "x.tic lost its attribute"
      [ "$(identity x.tic)" != "$was" ] || fail "x.tic was overwritten in place, not replaced"
      expect_mode_owner x.tic "644 65534:65534"
      expect_names x.tic
    else
      skip "needs a file system that takes user attributes"
    fi
  fi
  end
done

# Where the new file refuses an attribute, the file is overwritten in place:
# same inode, same attributes, repaired content.
for refusal in EOPNOTSUPP EPERM; do
  begin "attribute refused ($refusal): overwritten in place"
  if needs setfattr setfacl getfattr getfacl strace; then
    if prepare_attributes; then
      was=$(attrs_of x.tic)
      inode=$(stat -c %i "$work/x.tic")
      run_with strace -f -qq -o /dev/null -e inject=fsetxattr:error=$refusal
      expect_report x.tic fixed
      expect_bytes x.tic "$fixed"
      [ "$(stat -c %i "$work/x.tic")" = "$inode" ] || fail "x.tic was replaced, not overwritten"
      expect_attrs x.tic "$was"
      expect_names x.tic
    else
      skip "needs a file system that takes user attributes and ACLs"
    fi
  fi
  end
done

# A default ACL of the directory does not give the repaired file an ACL the
# original did not have.
begin "no ACL gained from the directory"
if needs setfacl getfacl; then
  bytes "$long" > "$work/x.tic"
  chmod 640 "$work/x.tic"
  if setfacl -d -m u:nobody:rwx "$work" 2>/dev/null; then
    was=$(attrs_of x.tic)
    run_with
    expect_report x.tic fixed
    expect_attrs x.tic "$was"
  else
    skip "needs a file system that takes default ACLs"
  fi
fi
end

# The flags an owner may set (no-dump d, no-atime A) of the repaired file are
# exactly those of the original: a flag the new file inherits from its
# directory is cleared again, whether or not the original has flags.
#   directory  file  repaired file
flag_cases=(
  "-          d     d"
  "d          -     -"
  "d          A     A"
  "d          dA    dA"
)
for row in "${flag_cases[@]}"; do
  read -r dir_flags file_flags want <<<"$row"
  begin "inode flags: directory $dir_flags, file $file_flags"
  bytes "$long" > "$work/x.tic"
  if { [ "$file_flags" = - ] || chattr "+$file_flags" "$work/x.tic" 2>/dev/null; } &&
     { [ "$dir_flags" = - ] || chattr "+$dir_flags" "$work" 2>/dev/null; }; then
    run_with
    chattr -d "$work" 2>/dev/null
    expect_report x.tic fixed
    expect_bytes x.tic "$fixed"
    got=$(lsattr "$work/x.tic" | cut -d' ' -f1 | tr -cd dA)
    [ "${got:--}" = "$want" ] || fail "x.tic has flags ${got:--}, expected $want"
  else
    skip "needs a file system with the inode flags $dir_flags and $file_flags (chattr)"
  fi
  end
done

# --- What a write clears ----------------------------------------------------
# A write clears the set-id bits (unless root writes) and the capability
# attribute (whoever writes); both are given to the new file after its
# content, and put back on a file overwritten in place.
capability=0x0100000200200000000000000000000000000000 # cap_net_raw, effective
#   runner  file       carries
cleared_cases=(
  # Root keeps a file's capability on the rename path.
  "root     own        capability"
  # Root keeps the capability of a hard-linked file, overwritten in place.
  "root     linked     capability"
  # The owner, a user, keeps a 6775 file's set-id bits on the rename path.
  "nobody   own        set-id"
  # The owner, a user, keeps them on a hard-linked file, overwritten in place.
  "nobody   linked     set-id"
)
for row in "${cleared_cases[@]}"; do
  read -r runner file carries <<<"$row"
  begin "$carries kept, $file file, run by $runner"
  if needs root setfattr getfattr getfacl; then
    bytes "$long" > "$work/x.tic"
    [ "$file" = linked ] && ln "$work/x.tic" "$work/other.dat"
    runs=()
    if [ "$runner" = nobody ]; then
      # The group is the user's own, so that the kernel keeps the
      # set-group-id bit on a change of mode.
      chown 65534:65534 "$work" "$work/x.tic"
      runs=("${nobody[@]}")
    fi
    case $carries in
      capability) setfattr -n security.capability -v "$capability" "$work/x.tic" ;;
      set-id) chmod 6775 "$work/x.tic" ;;
    esac
    was=$(attrs_of x.tic)
    inode=$(stat -c %i "$work/x.tic")
    run_with "${runs[@]}"
    expect_report x.tic fixed
    expect_bytes x.tic "$fixed"
    expect_attrs x.tic "$was"
    if [ "$file" = linked ]; then
      [ "$(stat -c %i "$work/x.tic")" = "$inode" ] || fail "x.tic was replaced, not overwritten"
      expect_bytes other.dat "$fixed"
      expect_names x.tic other.dat
    else
      [ "$(stat -c %i "$work/x.tic")" != "$inode" ] || fail "x.tic was overwritten, not replaced"
      expect_names x.tic
    fi
  fi
  end
done

# Killed after the last piece of an overwrite in place but before what the
# write cleared is put back, a file holds the repaired bytes, as its copy
# does, without its capability. The next run does not take it for done:
# the copy stays and the file is refused under both names, so that the loss
# shows rather than being taken for a finished repair.
begin "capability, hard-linked file killed before it is put back, the next run"
if needs root strace setfattr getfattr; then
  bytes "$long" > "$work/x.tic"
  ln "$work/x.tic" "$work/y.tic"
  setfattr -n security.capability -v "$capability" "$work/x.tic"
  # The call that puts it back is the first of its kind after the file is
  # shortened; a run on the same files beside tells its number.
  mkdir "$aside/dry"
  cp -a "$work/x.tic" "$aside/dry/"
  ln "$aside/dry/x.tic" "$aside/dry/y.tic"
  (cd "$aside/dry" && strace -f -qq -o "$aside/dry.trace" -e trace=ftruncate,fsetxattr "$TOOL" > /dev/null)
  n=$(awk '/fsetxattr\(/ { n++; if (cut) { print n; exit } } /ftruncate\(/ { cut = 1 }' "$aside/dry.trace")
  if [ -z "$n" ]; then
    fail "no capability put back after the shortening: $(cat "$aside/dry.trace")"
  else
    run_with strace -f -qq -o /dev/null -e inject=fsetxattr:signal=KILL:when="$n"
    [ "$status" -eq 137 ] || fail "expected a kill, status $status"
    expect_bytes x.tic "$fixed"
    copy=$(entries | grep -E '^[xy]\.tic\.[0-9]+-[0-9]+\.repaired\.tmp$')
    [ -n "$copy" ] || fail "no repaired copy beside x.tic: $(entries | tr '\n' ' ')"
    run_with
    expect_report x.tic '! failed to read file' y.tic '! failed to read file'
    [ -z "$copy" ] || expect_bytes "$copy" "$fixed"
  fi
fi
end

# A user's own file of mode 2775 whose group the user is not in (an
# administrator set it): the system would drop the set-group-id bit the
# write clears, without a word, at the user's own change of mode. Found
# before the first byte is written, the file is refused and left exactly as
# it was, bit and content, whether it is hard-linked or not.
# In a set-group-id directory of that group the new file gets the group
# without a change of owner, and its set-group-id bit is dropped at the
# change of mode all the same: the bits are read back, and the file refused.
#   file    directory
foreign_group_cases=(
  "own     plain"
  "linked  plain"
  "own     set-group-id"
)
for row in "${foreign_group_cases[@]}"; do
  read -r file directory <<<"$row"
  begin "set-group-id of a group the owner is not in, $file file, $directory directory, run by the owner"
  if needs root; then
    bytes "$long" > "$work/x.tic"
    [ "$file" = linked ] && ln "$work/x.tic" "$work/other.dat"
    chown 65534:65534 "$work"
    if [ "$directory" = set-group-id ]; then chgrp 4000 "$work" && chmod g+s "$work"; fi
    chown "65534:$(stat -c %g "$work" | sed 's/^65534$/0/')" "$work/x.tic"
    chmod 2775 "$work/x.tic"
    was=$(identity x.tic)
    run_with "${nobody[@]}"
    expect_report x.tic fixed '! failed to write file'
    expect_bytes x.tic "$long"
    [ "$(identity x.tic)" = "$was" ] || fail "x.tic is now $(identity x.tic), was $was"
    if [ "$file" = linked ]; then expect_names x.tic other.dat; else expect_names x.tic; fi
  fi
  end
done

# On a FAT file system (here fusefat), which has no unnamed files and shows
# every file with one owner and one mode that it refuses to change, a file is
# repaired by a rename, and nothing is left beside it.
begin "FAT file system"
if needs mount fusefat mkfs.vfat fusermount; then
  if [ -c /dev/fuse ]; then
    report=$(unshare -m bash -c '
      truncate -s 8M "$1/fat.img" && mkfs.vfat "$1/fat.img" >/dev/null && mkdir "$1/mnt" &&
      fusefat -o rw+ "$1/fat.img" "$1/mnt" >/dev/null 2>&1 || exit
      perl -e "binmode STDOUT; print $3" > "$1/mnt/x.tic"
      (cd "$1/mnt" && "$2")
      cmp -s "$1/mnt/x.tic" <(perl -e "binmode STDOUT; print $4") && echo repaired
      ls -A "$1/mnt" | sed "s/^/mnt: /"
      fusermount -u "$1/mnt"' - "$work" "$TOOL" "$long" "$fixed")
    status=$?
    expect_report x.tic fixed repaired 'mnt: x.tic'
  else
    skip "needs /dev/fuse"
  fi
fi
end

# FAT keeps times in steps of two seconds, so a rewrite of the same size by
# another program soon after the read leaves size and times as they were;
# the content read is confirmed before the rename, and the other program's
# content is kept.
begin "FAT file system, a same-size rewrite meanwhile"
if needs mount fusefat mkfs.vfat fusermount strace; then
  if [ -c /dev/fuse ]; then
    report=$(unshare -m bash -c '
      truncate -s 8M "$1/fat.img" && mkfs.vfat "$1/fat.img" >/dev/null && mkdir "$1/mnt" &&
      fusefat -o rw+ "$1/fat.img" "$1/mnt" >/dev/null 2>&1 || exit
      perl -e "binmode STDOUT; print $3" > "$1/mnt/x.tic"
      (cd "$1/mnt" && exec strace -f -qq -o /dev/null \
        -e inject=fsync:delay_enter=1500000:when=1 "$2") > "$1/report" &
      tool=$!
      for _ in $(seq 1 1000); do
        ls "$1/mnt" | grep -q "^x\.tic\..*\.tmp\$" && break
        [ -d /proc/$tool ] || break
        sleep 0.01
      done
      ls "$1/mnt" | grep -q "^x\.tic\..*\.tmp\$" || echo "the run never wrote its temporary file"
      perl -e "open(F, \"+<\", \$ARGV[0]) or die; binmode F; print F \"b\" x -s F" "$1/mnt/x.tic"
      wait "$tool"
      cat "$1/report"
      [ "$(tr -d b < "$1/mnt/x.tic" | wc -c)" = 0 ] && [ -s "$1/mnt/x.tic" ] && echo theirs
      ls -A "$1/mnt" | sed "s/^/mnt: /"
      fusermount -u "$1/mnt"' - "$work" "$TOOL" "$long")
    status=$?
    expect_report x.tic fixed '! failed to write file' theirs 'mnt: x.tic'
  else
    skip "needs /dev/fuse"
  fi
fi
end

# Where the file system keeps times in whole seconds (here ext4 with inodes
# of 128 bytes), another program's change to the file while it is written
# out, or flushed, leaves its times as they were, and the commit's
# comparisons of times cannot see it. A change of mode made while the
# content is written is what the new file takes; one made during the flush,
# a link made, or the write bits taken away, refuse the file.
#   held in          change                   report                   bytes  mode
whole_second_cases=(
  "sync_file_range  chmod_600_x.tic          fixed                    fixed  600"
  "fsync            chmod_600_x.tic          fixed,!_failed_to_write  long   600"
  "sync_file_range  chmod_444_x.tic          fixed,!_failed_to_write  long   444"
  "fsync            ln_x.tic_other.dat       fixed,!_failed_to_write  long   644"
)
for row in "${whole_second_cases[@]}"; do
  read -r call change lines after mode <<<"$row"
  begin "${change//_/ } while held in $call, times in whole seconds"
  if needs mount strace mkfs.ext4; then
    bytes "$long" > "$aside/x.tic"
    # The tool is held in the call, the change made, then it goes on. A
    # change that fell into the next second would show in the times: tried
    # again.
    for _ in 1 2 3; do
      got=$(unshare -m bash -c '
        img=$1/ext4.img
        { rm -rf "$1/mnt" "$img" && truncate -s 16M "$img" && mkfs.ext4 -q -F -I 128 "$img" &&
          mkdir "$1/mnt" && mount -o loop "$img" "$1/mnt"; } > /dev/null 2>&1 ||
          { echo "no loop mount"; exit; }
        cd "$1/mnt"
        perl -MTime::HiRes=time,sleep -e "sleep(1 - (time - int(time)))"
        cp "$1/x.tic" x.tic && chmod 644 x.tic
        was=$(stat -c %Z x.tic)
        exec {t}< <(exec strace -f -qq -o /dev/fd/3 -e trace="$3" \
          -e inject="$3:delay_enter=1000000:when=1" "$2" 3>&1 > "$1/report")
        # strace writes the call out before it holds it.
        read -r -u "$t" -d "(" _
        $4
        [ "$(stat -c %Z x.tic)" = "$was" ] || echo "the change time moved"
        cat <&"$t" > /dev/null
        printf "%s|" "$(tr "\n" , < "$1/report")"
        if cmp -s x.tic "$1/x.tic"; then printf "long|"; else printf "changed|"; fi
        stat -c "%a" x.tic
        cd / && umount "$1/mnt"' - "$aside" "$TOOL" "$call" "${change//_/ }")
      case $got in *"the change time moved"*) continue ;; esac
      break
    done
    want_report="x.tic,${lines//_/ },"
    want_report=${want_report//failed to write/failed to write file}
    case $got in
      "no loop mount") skip "needs loop devices, to mount an ext4 image" ;;
      *"the change time moved"*) fail "the change fell into the next second three times" ;;
      *)
        IFS='|' read -r report_got bytes_got mode_got <<<"$got"
        [ "$report_got" = "$want_report" ] || fail "report was $report_got, expected $want_report"
        if [ "$after" = long ]; then
          [ "$bytes_got" = long ] || fail "x.tic was written"
        else
          [ "$bytes_got" = changed ] || fail "x.tic was not written"
        fi
        [ "$mode_got" = "$mode" ] || fail "x.tic has mode $mode_got, expected $mode" ;;
    esac
  fi
  end
done

# A file system may answer a change of owner or mode as made and ignore it
# (bindfs told to): the new file is looked at once more, and the file goes
# in place, its owner and mode as they were, repaired.
#   bindfs option               owner      mode
ignoring_cases=(
  "chown-ignore,chgrp-ignore    1234:4321  644"
  "chmod-ignore                 own        664"
)
for row in "${ignoring_cases[@]}"; do
  read -r option owner mode <<<"$row"
  begin "bindfs -o $option, a file of owner $owner and mode $mode"
  if needs root bindfs fusermount; then
    bytes "$long" > "$work/x.tic"
    [ "$owner" = own ] || chown "$owner" "$work/x.tic"
    chmod "$mode" "$work/x.tic"
    was=$(identity x.tic)
    mode_owner=$(stat -c '%a %u:%g' "$work/x.tic")
    mkdir "$aside/mount"
    if [ ! -c /dev/fuse ]; then
      skip "needs /dev/fuse"
    elif bindfs -o "$option" "$work" "$aside/mount"; then
      report=$(cd "$aside/mount" && "$TOOL"); status=$?
      fusermount -u "$aside/mount"
      expect_report x.tic fixed
      expect_bytes x.tic "$fixed"
      [ "$(stat -c %i "$work/x.tic")" = "${was%% *}" ] || fail "x.tic was replaced, not overwritten"
      expect_mode_owner x.tic "$mode_owner"
      expect_names x.tic
    else
      fail "bindfs -o $option did not mount"
    fi
  fi
  end
done

# --- Properties refused ------------------------------------------------------
# A property is set only where the new file shows another value than the
# original; a refusal sends the file the in-place way only where the value
# differs, and fails it only where the disk failed. Where no link can name
# the repaired copy, the copy is written under its name.
#   fault (strace -e inject=...)  file     outcome
refusal_cases=(
  # A file system that has no owners (ENOSYS) is not asked for one.
  "fchown:error=ENOSYS            own      renamed"
  # Nor is one that does not support them (EOPNOTSUPP).
  "fchown:error=EOPNOTSUPP        own      renamed"
  # Nor is one that forbids setting them (EPERM).
  "fchown:error=EPERM             own      renamed"
  # An owner that cannot be given to the new file stays with the original.
  "fchown:error=EPERM             other    in-place"
  # So does one that the file system does not take.
  "fchown:error=ENOSYS            other    in-place"
  # An owner that fails to be set (EIO) fails the file.
  "fchown:error=EIO               other    failed"
  # A mode that cannot be given to the new file stays with the original.
  "fchmod:error=EPERM             own      in-place"
  # A mode that fails to be set (EIO) fails the file.
  "fchmod:error=EIO               own      failed"
  # A hard-linked file is repaired where the repaired copy cannot be linked
  # to its name (EPERM),
  "linkat:error=EPERM             linked   in-place"
  # nor linked at all (EOPNOTSUPP),
  "linkat:error=EOPNOTSUPP        linked   in-place"
  # nor linked by this file system (ENOSYS),
  "linkat:error=ENOSYS            linked   in-place"
  # nor linked from /proc (EXDEV).
  "linkat:error=EXDEV             linked   in-place"
)
for row in "${refusal_cases[@]}"; do
  read -r fault file outcome <<<"$row"
  begin "$fault, $file file"
  wants=(strace)
  [ "$file" = other ] && wants+=(root)
  if needs "${wants[@]}"; then
    bytes "$long" > "$work/x.tic"
    chmod 640 "$work/x.tic"
    names=(x.tic)
    case $file in
      other) chown 1234:4321 "$work/x.tic" ;;
      linked) ln "$work/x.tic" "$work/other.dat" && names+=(other.dat) ;;
    esac
    was=$(identity x.tic)
    mode_owner=$(stat -c '%a %u:%g' "$work/x.tic")
    # The new file is created with the original's bits as far as the umask
    # allows: under this one it lacks the group's, so its mode is set.
    mask=$(umask)
    umask 077
    run_with strace -f -qq -o /dev/null -e inject="$fault"
    umask "$mask"
    case $outcome in
      renamed)
        expect_report x.tic fixed
        expect_bytes x.tic "$fixed"
        [ "$(identity x.tic)" != "$was" ] || fail "x.tic was overwritten, not replaced"
        expect_mode_owner x.tic "$mode_owner" ;;
      in-place)
        expect_report x.tic fixed
        expect_bytes x.tic "$fixed"
        expect_identity x.tic "$was" ;;
      failed)
        expect_report x.tic fixed '! failed to write file'
        expect_bytes x.tic "$long"
        expect_identity x.tic "$was" ;;
    esac
    [ "$file" = linked ] && expect_bytes other.dat "$fixed"
    expect_names "${names[@]}"
  fi
  end
done

finish
