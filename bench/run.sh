#!/usr/bin/env bash
# Times ticfix beside the limits of the job and beside the Perl script a user
# would write, on seeded corpora under /tmp, and prints a table of medians,
# ratios and peak memory. Each timed run gets a fresh copy of the corpus,
# made outside the timing.
#   bench/run.sh [--shapes "clean many-small large huge-line"] [--runs N]
#                [--files N] [--scale K] [--cold] [--cpus LIST] [--against BIN]
# --files sets the number of small files, --scale divides the large and
# huge-line sizes by K, for a quicker run. --cold empties the page cache
# before every timed run (root only), for a first run over a directory.
# --cpus runs every command of a shape on those CPUs alone (taskset -c
# LIST, say 0,1). --against times another build of ticfix beside this one,
# in the same rounds, to show what a change gains or costs.
set -euo pipefail
cd "$(dirname "$0")/.."
shapes="clean many-small large huge-line"
runs=5
files=20000
scale=1
cold=
cpus=
against=
while [ $# -gt 0 ]; do
  case $1 in
    --cold) cold=1; shift; continue ;;
    --shapes) shapes=$2 ;;
    --runs) runs=$2 ;;
    --files) files=$2 ;;
    --scale) scale=$2 ;;
    --cpus) cpus=$2 ;;
    --against) against=$(realpath "$2") ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
for tool in hyperfine /usr/bin/time perl taskset; do
  command -v "$tool" >/dev/null ||
    { echo "needs $tool (apt-get install hyperfine time perl util-linux)" >&2; exit 1; }
done
# Every command of a shape, the timed ones and those whose memory is taken,
# runs under the same affinity.
on=
[ -n "$cpus" ] && on="taskset -c $cpus "

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=$PWD/build/bench
root=$(mktemp -d /tmp/ticfix-bench.XXXXXX)
trap 'rm -rf "$root"' EXIT

drop_caches=
if [ -n "$cold" ]; then
  if [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/drop_caches ]; then
    drop_caches=" && echo 3 > /proc/sys/vm/drop_caches"
  else
    echo "SKIP [--cold]: needs root to empty the page cache; timing with a warm cache" >&2
  fi
fi

# The limit of each shape, and a second one beside it: for "clean" eight
# readers side by side (what a cold cache allows), for the shapes that write
# the same rewrite without any sync, and for "large" also a streaming copy.
declare -A limit_cmd=([clean]="cat *.tic > /dev/null" [many-small]="$bin/bench/durable_copy"
                      [large]="$bin/bench/durable_copy" [huge-line]="$bin/bench/durable_copy --read-only")
declare -A second_cmd=([clean]="ls | xargs -P 8 -n 100 cat > /dev/null"
                       [many-small]="$bin/bench/durable_copy --no-sync"
                       [large]="$bin/bench/durable_copy --streaming"
                       [huge-line]="$bin/bench/durable_copy --no-sync")

results=$root/results.txt
: > "$results"
read -r -a shape_list <<< "$shapes"
for shape in "${shape_list[@]}"; do
  corpus=$root/corpus-$shape
  mkdir "$corpus"
  case $shape in
    clean|many-small) args=(--files "$files") ;;
    large) args=(--size $(((256 << 20) / scale))) ;;
    huge-line) args=(--size $(((512 << 20) / scale))) ;;
  esac
  "$bin/bench/make_corpus" "$shape" "$corpus" "${args[@]}"
  work=$root/work
  prepare="rm -rf $work && cp -a $corpus $work && sync$drop_caches"
  echo "== $shape: $(du -sh "$corpus" | cut -f1) in $(find "$corpus" -type f | wc -l) files" >&2
  before=()
  [ -n "$against" ] && before=(-n before "cd $work && $on$against > /dev/null")
  hyperfine --style basic --runs "$runs" --prepare "$prepare" \
    --export-json "$root/$shape.json" \
    -n ticfix "cd $work && $on$bin/ticfix > /dev/null" \
    -n limit "cd $work && $on${limit_cmd[$shape]} > /dev/null" \
    -n second "cd $work && $on${second_cmd[$shape]} > /dev/null" \
    -n perl "cd $work && ${on}perl $PWD/bench/fix.pl > /dev/null" "${before[@]}" >&2
  # Peak memory of one run each, on a fresh copy.
  names=(ticfix limit perl)
  [ -n "$against" ] && names+=(before)
  for name in "${names[@]}"; do
    case $name in
      ticfix) cmd="$bin/ticfix" ;;
      limit) cmd="${limit_cmd[$shape]}" ;;
      perl) cmd="perl $PWD/bench/fix.pl" ;;
      before) cmd="$against" ;;
    esac
    eval "$prepare"
    (cd "$work" && /usr/bin/time -v -o "$root/peak" sh -c "$on$cmd > /dev/null")
    kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$root/peak")
    echo "$shape $name $kib" >> "$results"
  done
  largest=$(find "$corpus" -type f -printf '%s\n' | sort -n | tail -1)
  echo "$shape largest $largest" >> "$results"
  rm -rf "$corpus" "$work"
done

[ -n "$cpus" ] && echo "Every command on CPUs $cpus (taskset -c $cpus)"
perl -MJSON::PP -e '
  my ($root, $results, $against, @shapes) = @ARGV;
  my %mem;
  open my $r, "<", $results or die;
  while (<$r>) { my ($s, $n, $v) = split; $mem{$s}{$n} = $v }
  my %limit = ("clean" => "cat", "many-small" => "durable write",
               "large" => "durable copy", "huge-line" => "read whole");
  my %second = ("clean" => "8 cats", "many-small" => "no sync",
                "large" => "streaming", "huge-line" => "no sync");
  my @head = ("shape", "ticfix", "limit", "limit", "ratio", "second", "second", "ratio", "perl",
              "perl/ticfix", "ticfix peak", "peak/largest");
  my @width = (10, 9, 13, 9, 8, 10, 9, 8, 9, 11, 12, 12);
  if ($against) { push @head, "before", "before/ticfix", "before peak"; push @width, 9, 13, 12 }
  print "| ", join(" | ", map { sprintf "%-*s", $width[$_], $head[$_] } 0 .. $#head), " |\n";
  print "|", join("|", map { "-" x ($_ + 2) } @width), "|\n";
  for my $s (@shapes) {
    open my $f, "<", "$root/$s.json" or die;
    my $j = decode_json(do { local $/; <$f> });
    my %m = map { $_->{command} => $_->{median} } @{ $j->{results} };
    my $peak = $mem{$s}{ticfix} / 1024;
    my @row = ($s, sprintf("%.3fs", $m{ticfix}), $limit{$s}, sprintf("%.3fs", $m{limit}),
      sprintf("%.2fx", $m{ticfix} / $m{limit}), $second{$s}, sprintf("%.3fs", $m{second}),
      sprintf("%.2fx", $m{ticfix} / $m{second}), sprintf("%.3fs", $m{perl}),
      sprintf("%.2fx", $m{perl} / $m{ticfix}), sprintf("%.1f MiB", $peak),
      sprintf("%.3fx", $mem{$s}{ticfix} * 1024 / $mem{$s}{largest}));
    push @row, sprintf("%.3fs", $m{before}), sprintf("%.2fx", $m{before} / $m{ticfix}),
      sprintf("%.1f MiB", $mem{$s}{before} / 1024) if $against;
    print "| ", join(" | ", map { sprintf($_ == 0 || $_ == 2 || $_ == 5 ? "%-*s" : "%*s",
      $width[$_], $row[$_]) } 0 .. $#row), " |\n";
  }' "$root" "$results" "$against" "${shape_list[@]}"

"$bin/bench/fix_lines_bench" --benchmark_out="$root/micro.json" --benchmark_out_format=json >&2
perl -MJSON::PP -e '
  open my $f, "<", $ARGV[0] or die;
  my $j = decode_json(do { local $/; <$f> });
  my %b = map { $_->{name} => $_ } @{ $j->{benchmarks} };
  printf "\nFixLines %.2f GB/s, memcpy %.2f GB/s: FixLines at %.0f%% of memcpy\n",
    $b{BM_FixLines}{bytes_per_second} / 1e9, $b{BM_Memcpy}{bytes_per_second} / 1e9,
    100 * $b{BM_FixLines}{bytes_per_second} / $b{BM_Memcpy}{bytes_per_second};
  my ($one, $gib) = map { $b{"BM_Load/$_/min_time:3.000"}{real_time} } 1, 1024;
  printf "Load 1 MiB %.3f ms, 1 GiB %.0f ms: 1 GiB takes %.2fx 1024 loads of 1 MiB\n",
    $one, $gib, $gib / (1024 * $one);
  my ($with, $without) = map { $b{"BM_LoadLargePages/advice:$_/min_time:3.000"} } 1, 0;
  printf "Load 256 MiB with large pages asked for: %.0f faults, %.0f ms (CPU %.0f ms); " .
    "with large pages refused: %.0f faults, %.0f ms (CPU %.0f ms)\n",
    map { ($_->{faults}, $_->{real_time}, $_->{cpu_time}) } $with, $without;' "$root/micro.json"
