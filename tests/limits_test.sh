#!/usr/bin/env bash
# Runs the tool at the real limits of the machine: allocations that fail one
# by one, few descriptors, a small disk, little address space, no helper
# threads. No limit may end a run, leave a file other than exactly old or
# exactly repaired, leave anything beside the files, or cost a repair that a
# rewrite of one file at a time would make; the report stays true.
# Usage: limits_test.sh TOOL DYNAMIC-TOOL FAIL-ALLOC-LIBRARY
set -u
. "$(dirname "$0")/lib.sh"
use_tool "$1"
DYNAMIC=$(realpath "$2")
SHIM=$(realpath "$3")
preloadable SHIM

# The lines the report has for entry $1, on one line.
lines_of() {
  printf '%s\n' "$report" | awk -v name="$1" '/^(fixed|! )/ { if (mine) printf "%s ", $0; next }
    { mine = $0 == name }'
}
# The report without entry $1.
report_without() {
  printf '%s\n' "$report" | awk -v name="$1" '/^(fixed|! )/ { if (!mine) print; next }
    { mine = $0 == name; if (!mine) print }'
}

# Every f*.tic repaired and reported with "fixed" alone, nothing beside them.
expect_all_repaired() {
  local f count=0
  for f in "$work"/f*.tic; do
    cmp -s "$f" <(bytes "$fixed") || fail "${f##*/} is not repaired"
    count=$((count + 1))
  done
  [ "$count" -eq "$1" ] || fail "$count files, expected $1"
  [ "$(printf '%s\n' "$report" | grep -cx fixed)" -eq "$1" ] || fail "not all reported fixed"
  printf '%s\n' "$report" | grep -qx '! failed to .* file' && fail "failures reported"
  left=$(entries | grep -v '^f[0-9]*\.tic$')
  [ -z "$left" ] || fail "left behind: $left"
}

# --- Allocations that fail -------------------------------------------------
# A small directory: plain files and a file with a second name in the
# listing, each needing repair; a clean file; a file with a second name
# outside the listing (overwritten in place); a link to a file needing
# repair. Names are longer than a string holds without allocating. Made
# once, and copied for each run with its links. A large one has 16 more plain
# files, enough for the listing to be prepared side by side.
make_alloc_template() {
  local t=$1 size=$2 i
  mkdir "$t/dir"
  bytes "$long" > "$t/long"
  bytes "$fixed" > "$t/fixed"
  bytes '"kept\r\n" x 3' > "$t/clean"
  for name in plain-file-number-1 plain-file-number-2 first-of-two-names hard-linked-elsewhere; do
    cp "$t/long" "$t/dir/$name.tic"
  done
  ln "$t/dir/first-of-two-names.tic" "$t/dir/second-of-two-names.tic"
  ln "$t/dir/hard-linked-elsewhere.tic" "$t/dir/other-name-of-hard-link.dat"
  cp "$t/long" "$t/dir/target-of-the-link.dat"
  ln -s target-of-the-link.dat "$t/dir/symbolic-link-to-target.tic"
  cp "$t/clean" "$t/dir/clean-file-to-keep.tic"
  if [ "$size" = large ]; then
    for i in $(seq 3 18); do cp "$t/long" "$t/dir/plain-file-number-$i.tic"; done
  fi
}

# The file a name leads to, and the other name in the listing of that file.
target_of() {
  case $1 in
    symbolic-link-to-target.tic) echo target-of-the-link.dat ;;
    *) echo "$1" ;;
  esac
}
other_name_of() {
  case $1 in
    first-of-two-names.tic) echo second-of-two-names.tic ;;
    second-of-two-names.tic) echo first-of-two-names.tic ;;
  esac
}

# Each file exactly old or exactly repaired, links and names as they were,
# nothing beside them; and what the report says of each name is true of
# the file it leads to: a name alone for a file that needs no repair,
# "fixed" alone for a repaired file, a failure for one left as it was (or
# repaired under its other name, which a later visit may still do).
# Every entry is visited in listing order; where $1 is yes, the run may
# have had memory for only the first few, and then says on standard error
# why not every entry is named. At the exit the run holds open what a run
# without a failure holds ($t/open), nothing more.
check_alloc_run() {
  local t=$1 prefix_ok=$2 name state lines visited crc length
  declare -A is
  [ "$status" -eq 0 ] || fail "exit status $status"
  grep -vx -e 'ticfix: cannot read the directory: Cannot allocate memory' \
    -e 'ticfix: cannot report every entry: Cannot allocate memory' "$t/stderr" &&
    fail "standard error: $(head -c 300 "$t/stderr")"
  [ "$(sort "$t/stderr" | uniq -d)" = "" ] || fail "said twice: $(sort "$t/stderr" | uniq -d)"
  # Checksums in one call, the runs being many: a file is old or repaired
  # where its checksum and size are those of the template's or the repair.
  declare -A sum
  while read -r crc length name; do sum[$name]="$crc $length"; done < <(cd "$work" && cksum -- *)
  for name in "${!old_sum[@]}"; do
    [ -L "$work/$name" ] && continue
    if [ ! -f "$work/$name" ]; then
      fail "$name is gone"
    elif [ "${sum[$name]}" = "${old_sum[$name]}" ]; then
      is[$name]=old
    elif [ "${sum[$name]}" = "$fixed_sum" ]; then
      is[$name]=repaired
    else
      fail "$name is neither old nor repaired"
    fi
  done
  [ "${is[clean-file-to-keep.tic]-}" = old ] || fail "the clean file changed"
  [ "$(readlink "$work/symbolic-link-to-target.tic")" = target-of-the-link.dat ] ||
    fail "the link is no longer the link"
  [ "$(stat -c %i "$work/first-of-two-names.tic" "$work/hard-linked-elsewhere.tic")" = \
    "$(stat -c %i "$work/second-of-two-names.tic" "$work/other-name-of-hard-link.dat")" ] ||
    fail "hard links were split"
  [ "$(cd "$work" && ls)" = "$(cd "$t/dir" && ls)" ] || fail "left behind: $(cd "$work" && ls)"
  grep '^open ' "$t/log" | LC_ALL=C sort | cmp -s - "$t/open" ||
    fail "open at the exit: $(grep '^open ' "$t/log" | LC_ALL=C sort | comm -23 - "$t/open")"
  declare -A said
  while IFS=$'\t' read -r name lines; do
    [ -n "${said[$name]+x}" ] && fail "$name reported twice"
    said[$name]=$lines
  done < <(printf '%s\n' "$report" | awk 'NF == 0 { next }
      /^(fixed|! )/ { lines = lines (lines == "" ? "" : " ") $0; next }
      { if (started) print name "\t" lines; name = $0; lines = ""; started = 1 }
      END { if (started) print name "\t" lines }')
  for name in "${!said[@]}"; do
    state=${is[$(target_of "$name")]-}
    case ${said[$name]} in
      '') [ "$name" = clean-file-to-keep.tic ] || [ "$state" = repaired ] ||
          fail "$name reported as needing no repair" ;;
      fixed) [ "$state" = repaired ] || fail "$name reported fixed, but is not" ;;
      'fixed ! failed to write file') [ "$state" = old ] ||
          [ "${said[$(other_name_of "$name")]-}" = fixed ] ||
          fail "$name reported as not written, but was written" ;;
      '! failed to read file') [ "$state" = old ] ||
          [ "${said[$(other_name_of "$name")]-}" = fixed ] || [ "$name" = clean-file-to-keep.tic ] ||
          fail "$name reported as not read, but was written" ;;
      *) fail "$name reported as: ${said[$name]}" ;;
    esac
  done
  visited=$(printf '%s\n' "$report" | grep -v -e '^fixed$' -e '^! ' -e '^$')
  if [ "$visited" != "$(cat "$t/listing")" ] && [ ! -s "$t/stderr" ]; then
    fail "not every entry named, and nothing said: $(printf '%s' "$visited" | grep -c .) of $(grep -c . "$t/listing")"
  fi
  if [ "$visited" = "$(cat "$t/listing")" ] && [ -s "$t/stderr" ]; then
    fail "every entry named, yet: $(cat "$t/stderr")"
  fi
  if [ "$visited" != "$(cat "$t/listing")" ] &&
    { [ "$prefix_ok" != yes ] ||
      [ "$visited" != "$(head -n "$(printf '%s' "$visited" | grep -c .)" "$t/listing")" ]; }; then
    fail "entries visited:
$visited
listed:
$(cat "$t/listing")"
  fi
}

# Runs the dynamic tool on a fresh copy of the template in $1 with
# allocation $2 failing (and every one after it where $3 is 1), in $run_in,
# which is $work or the FUSE mount over it; sets $report, $status and
# $reached. The copy and the checks go to $work itself, which is faster.
alloc_run() {
  local t=$1
  rm -rf "$work" && cp -a "$t/dir" "$work"
  # In the order the directory lists them, which is the order of the visits.
  find "$work" -mindepth 1 -maxdepth 1 -name '*.tic' -printf '%f\n' > "$t/listing"
  : > "$t/log"
  report=$(cd "$run_in" && TICFIX_FAIL_ALLOC=$2 TICFIX_FAIL_ALLOC_ALL=$3 TICFIX_FAIL_ALLOC_LOG="$t/log" \
    LD_PRELOAD="$SHIM" "$DYNAMIC" 2> "$t/stderr")
  status=$?
  reached=$(grep -c '^failed ' "$t/log")
}

# The n-th allocation fails (and, where the first column says 1, every one
# after it), for every n up to the first run that never makes n
# allocations: each run ends normally and its report is true. Only a
# failure before the listing is held whole, or with no memory left at all,
# may leave entries unvisited, and then only the last ones. The temporary
# files are unnamed (tmpfs) or named at their creation (bindfs over it).
#   all after  temporary  listing
alloc_cases=(
  "0          unnamed    small"
  "1          unnamed    small"
  "0          named      small"
  "0          named      large"
)
template=
for row in "${alloc_cases[@]}"; do
  read -r all temporaries size <<<"$row"
  begin "allocation failures, all after the first too: $all, $temporaries temporary files, $size listing"
  if needs plain && { [ "$temporaries" = unnamed ] || needs root bindfs; }; then
    # In memory where it can be: the runs flush every file they write.
    template=$(mktemp -d /dev/shm/ticfix-alloc.XXXXXX 2>/dev/null ||
      mktemp -d "${TMPDIR:-/tmp}/ticfix-alloc.XXXXXX")
    make_alloc_template "$template" "$size"
    declare -A old_sum=()
    while read -r crc length name; do old_sum[$name]="$crc $length"; done < <(cd "$template/dir" && cksum -- *)
    fixed_sum=$(cksum < "$template/fixed")
    rm -rf "$work"
    work=$template/run
    run_in=$work
    mounted=
    if [ "$temporaries" = named ]; then
      mkdir "$template/under" "$template/fuse"
      if [ -c /dev/fuse ] && bindfs -o attr_timeout=0,entry_timeout=0,negative_timeout=0 \
          "$template/under" "$template/fuse" 2>/dev/null; then
        mounted=$template/fuse
        work=$template/under/run
        run_in=$template/fuse/run
      else
        skip "needs FUSE (/dev/fuse) for bindfs"
      fi
    fi
    if [ "$temporaries" = unnamed ] || [ -n "$mounted" ]; then
      alloc_run "$template" 0 0
      grep -q '^listed ' "$template/log" || fail "the allocation shim logged no listing: was it loaded? $(head -c 300 "$template/stderr")"
      grep '^open ' "$template/log" | LC_ALL=C sort > "$template/open"
      n=1
      while alloc_run "$template" "$n" "$all" && [ "$reached" -gt 0 ]; do
        # Whether the failure came before the listing was closed, in this
        # run: the threads' timing moves the count of the listing's end by
        # a few allocations from run to run.
        prefix_ok=no
        case $(grep -m 1 -e '^failed ' -e '^listed ' "$template/log") in
          failed*) prefix_ok=yes ;;
        esac
        [ "$all" = 1 ] && prefix_ok=yes
        failures_before=$failures
        check_alloc_run "$template" "$prefix_ok"
        [ "$failures" -eq "$failures_before" ] || echo "  (allocation $n failing)"
        n=$((n + 1))
      done
      echo "allocation failures ($row): $((n - 1)) runs"
    fi
    [ -n "$mounted" ] && fusermount -u "$mounted"
  fi
  end
  rm -rf "$template"
done

# --- Few descriptors --------------------------------------------------------
# With room for only a few open files, groups shrink to fit and every file
# is repaired: plain files, links into a subdirectory (each with a
# directory of its own) and files with a second name (overwritten in place).
make_mixed_files() {
  local i
  mkdir "$work/sub"
  for i in $(seq -w 1 "$1"); do
    case $((10#$i % 3)) in
      0) bytes "$long" > "$work/f$i.tic" ;;
      1) bytes "$long" > "$work/sub/t$i.dat"; ln -s "sub/t$i.dat" "$work/f$i.tic" ;;
      2) bytes "$long" > "$work/f$i.tic"; ln "$work/f$i.tic" "$work/sub/h$i.dat" ;;
    esac
  done
}
expect_mixed_repaired() {
  local f count=0
  for f in "$work"/f*.tic "$work"/sub/*; do
    cmp -s "$f" <(bytes "$fixed") || fail "${f#"$work"/} is not repaired"
    count=$((count + 1))
  done
  [ "$count" -eq $(($1 * 2 - $1 / 3)) ] || fail "$count names, expected $(($1 * 2 - $1 / 3))"
  [ "$(printf '%s\n' "$report" | grep -cx fixed)" -eq "$1" ] || fail "not all reported fixed"
  printf '%s\n' "$report" | grep -x '! failed to .* file' && fail "failures reported"
  left=$(cd "$work" && find . -name '*.tmp')
  [ -z "$left" ] || fail "left behind: $left"
}
for limit in 16 24; do
  begin "prlimit --nofile=$limit, 100 files"
  make_mixed_files 100
  run_with prlimit --nofile="$limit"
  [ "$status" -eq 0 ] || fail "exit status $status"
  expect_mixed_repaired 100
  end
done

# --- A small disk -----------------------------------------------------------
# On a 16 MiB disk that holds the files and few copies of them, each file
# short of space is staged again once the files before it are in place and
# their old blocks freed: one run repairs all of them. A link there whose
# target lies on a full disk fails alone, and the files after it are still
# repaired and their directory synced.
begin "16 MiB disk, 100 files of 120 KB"
if needs mount; then
  big_long='"a" x 300, "\r\n", ("z" x 98 . "\r\n") x 1200'
  big_fixed='"a" x 254, "\r\n", ("z" x 98 . "\r\n") x 1200'
  bytes "$big_long" > "$work/long"
  bytes "$big_fixed" > "$work/fixed"
  report=$(unshare -m bash -c '
    set -e
    bytes() { perl -e "binmode STDOUT; print $1"; }
    mkdir "$1/disk" "$1/full"
    mount -t tmpfs -o size=16m,mode=755 none "$1/disk"
    mount -t tmpfs -o size=64k,mode=755 none "$1/full"
    bytes "$3" > "$1/full/target.dat"
    head -c 1M /dev/zero > "$1/full/filler" 2>/dev/null || true
    cd "$1/disk"
    # One made first and one last: one of them is listed before the files.
    ln -s ../full/target.dat link-made-first.tic
    for i in $(seq -w 1 100); do cp ../long "f$i.tic"; done
    ln -s ../full/target.dat link-made-last.tic
    set +e
    "$2" 2> "$1/stderr"; status=$?
    for f in f*.tic; do cmp -s "$f" ../fixed || echo "not repaired: $f"; done
    cmp -s ../full/target.dat <(bytes "$3") || echo "target.dat changed"
    find . ../full -name "*.tmp" | sed "s/^/left behind: /"
    exit $status' - "$work" "$TOOL" "$long")
  status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
  [ -s "$work/stderr" ] && fail "standard error: $(head -c 300 "$work/stderr")"
  printf '%s\n' "$report" | grep -e '^not repaired: ' -e '^left behind: ' -e 'changed$' && fail "see above"
  [ "$(printf '%s\n' "$report" | grep -cx fixed)" -eq 102 ] || fail "not all reported fixed"
  for link in link-made-first.tic link-made-last.tic; do
    [ "$(lines_of "$link")" = "fixed ! failed to write file " ] ||
      fail "$link reported as: $(lines_of "$link")"
  done
  [ "$(printf '%s\n' "$report" | grep -cx '! failed to .* file')" -eq 2 ] || fail "other failures"
fi
end

# --- Little address space -----------------------------------------------------
# A file of 60 MB with a second name (overwritten in place) among small
# files, under limits on the address space: below what one copy of it
# takes it is not read; with room for one copy its lines are rebuilt within
# the block, with room for two as usual. Every entry is visited and
# reported, every small file repaired, nothing said on standard error. A
# rewrite of one file at a time needs 60 MiB for it; helper threads take
# up to about 10 MiB more (64 KiB of stack each). Where a limit leaves room
# for an arena of a helper thread's own (64 MiB reserved, made or not as
# the timing goes), one malloc arena, as the maintainer pages advise.
#   limit (MiB)  the large file
as_cases=(
  "40            unread"
  "62            repaired"
  "90            repaired"
  "125           repaired"
)
for row in "${as_cases[@]}"; do
  read -r limit outcome <<<"$row"
  begin "prlimit --as=${limit}MiB, a file of 60 MB among 100"
  if needs plain; then
    make_files 100
    perl -e 'binmode STDOUT; print(("m" x 298 . "\r\n") x 200000)' > "$work/large.tic"
    ln "$work/large.tic" "$work/../large-second-name.$$"
    arenas=()
    [ "$limit" -gt 64 ] && arenas=(MALLOC_ARENA_MAX=1)
    report=$(cd "$work" && env "${arenas[@]}" prlimit --as=$((limit << 20)) "$TOOL" 2> "$work/../stderr.$$")
    status=$?
    [ "$status" -eq 0 ] || fail "exit status $status"
    [ -s "$work/../stderr.$$" ] && fail "standard error: $(head -c 300 "$work/../stderr.$$")"
    large=$(lines_of large.tic)
    case $outcome in
      unread) [ "$large" = '! failed to read file ' ] || fail "large.tic reported as: $large"
        [ "$(stat -c %s "$work/large.tic")" -eq 60000000 ] || fail "large.tic changed" ;;
      repaired) [ "$large" = 'fixed ' ] || fail "large.tic reported as: $large"
        cmp -s "$work/large.tic" <(perl -e 'binmode STDOUT; print(("m" x 254 . "\r\n") x 200000)') ||
          fail "large.tic is not repaired" ;;
    esac
    [ "$(stat -c %i "$work/large.tic")" = "$(stat -c %i "$work/../large-second-name.$$")" ] ||
      fail "large.tic lost its second name"
    rm -f "$work/large.tic" "$work/../large-second-name.$$" "$work/../stderr.$$"
    report=$(report_without large.tic)
    expect_all_repaired 100
  fi
  end
done

# A file of 40 MB listed before a window of 255 small files of 62 KB: the
# window's entries, prepared side by side, hold the memory the large file
# needs in its turn (about 18 MiB), and give it back, so that it is
# repaired under the address space it needs on its own, measured first,
# and 6 MiB more. tmpfs lists in the order the files were made, or in its
# reverse, so the large file is made first or last as that needs.
large_file='binmode STDOUT; print(("m" x 298 . "\r\n") x 133333)'
begin "prlimit --as, a file of 40 MB listed before 255 of 62 KB"
if needs plain; then
  if shm=$(mktemp -d /dev/shm/ticfix-order.XXXXXX 2>/dev/null); then
    rm -rf "$work"
    work=$shm
    alone=
    for limit in $(seq 30 2 160); do
      rm -f "$work"/*
      perl -e "$large_file" > "$work/large.tic"
      report=$(cd "$work" && prlimit --as=$((limit << 20)) "$TOOL")
      if [ "$(lines_of large.tic)" = 'fixed ' ]; then alone=$limit; break; fi
    done
    for order in first last; do
      rm -f "$work"/*
      [ "$order" = first ] && perl -e "$large_file" > "$work/large.tic"
      mapfile -t names < <(seq -f "$work/f%03g.tic" 1 255)
      perl -e 'my $line = "s" x 300 . "\r\n"; for (@ARGV) { open(my $f, ">:raw", $_) or die; print $f $line x 210 }' "${names[@]}"
      [ "$order" = last ] && perl -e "$large_file" > "$work/large.tic"
      [ "$(listing_order | head -n 1)" = large.tic ] && break
    done
    if [ -z "$alone" ]; then
      fail "the large file alone is not repaired under 160 MiB"
    elif [ "$(listing_order | head -n 1)" = large.tic ]; then
      echo "the large file alone needs an address space of ${alone} MiB; the run is given $((alone + 6)) MiB"
      report=$(cd "$work" && prlimit --as=$(((alone + 6) << 20)) "$TOOL")
      [ "$(lines_of large.tic)" = 'fixed ' ] || fail "large.tic reported as: $(lines_of large.tic)"
      cmp -s "$work/large.tic" <(perl -e 'binmode STDOUT; print(("m" x 254 . "\r\n") x 133333)') ||
        fail "large.tic is not repaired"
      [ "$(printf '%s\n' "$report" | grep -cx fixed)" -eq 256 ] || fail "not every file reported fixed"
      for f in "$work"/f*.tic; do
        cmp -s "$f" <(perl -e 'binmode STDOUT; print(("s" x 254 . "\r\n") x 210)') ||
          fail "${f##*/} is not repaired"
      done
    else
      skip "needs a directory that lists the file made first or last first (tmpfs)"
    fi
  else
    skip "needs /dev/shm"
  fi
fi
end

# --- No helper threads ----------------------------------------------------------
# A user whose processes may not start another thread (or only two more):
# every flush and close is done on the thread of the run itself, and every
# file is repaired. The user owns no other process, so that the run itself
# starts.
for limit in 1 3; do
  begin "prlimit --nproc=$limit, 100 files"
  if needs root; then
    uid=$((3000000 + $$ % 100000))
    if pgrep -U "$uid" > /dev/null; then
      skip "needs a user id that runs no process ($uid runs some)"
    else
      make_mixed_files 100
      chown -R -h "$uid:$uid" "$work"
      # The leak checker of a sanitizer build needs a thread of its own.
      run_with prlimit --nproc="$limit" setpriv --reuid="$uid" --regid="$uid" --clear-groups \
        env ASAN_OPTIONS=detect_leaks=0
      [ "$status" -eq 0 ] || fail "exit status $status"
      expect_mixed_repaired 100
    fi
  fi
  end
done

finish
