#!/usr/bin/env bash
# Times ticfix beside the limits of the job, the Perl script a user would
# write and other builds of ticfix, on seeded corpora, and prints for each
# command of each shape the median, the second-slowest and the slowest run,
# the system calls per file and the peak memory. The commands of a shape are
# timed in rounds, each round every command once in a shuffled order, so
# that a machine whose load comes and goes weighs on all of them alike. Each
# timed run gets a fresh copy of the corpus, made outside the timing.
#   bench/run.sh [--shapes "clean many-small large huge-line"] [--runs N]
#                [--files N] [--scale K] [--large-files N] [--large-size BYTES]
#                [--huge-size BYTES] [--dir DIR] [--cold] [--cpus LIST]
#                [--against [NAME=]BIN]... [--no-micro]
# --files sets the number of small files, --scale divides the large and
# huge-line sizes by K, for a quicker run; --large-files, --large-size and
# --huge-size set them outright. --dir puts the corpora and their copies in
# DIR (a tmpfs, say) instead of a new directory under /tmp. --cold empties
# the page cache before every timed run (root only), for a first run over a
# directory. --cpus runs every command of a shape on those CPUs alone
# (taskset -c LIST, say 0,1). --against times another build of ticfix beside
# this one, in the same rounds, under NAME ("before" unless named); it may
# be given several times. --no-micro leaves out the Google Benchmark run.
set -euo pipefail
cd "$(dirname "$0")/.."
shapes="clean many-small large huge-line"
runs=9
files=20000
scale=1
large_files=4
large_size=
huge_size=
dir=
cold=
cpus=
micro=1
against_names=()
against_bins=()
while [ $# -gt 0 ]; do
  case $1 in
    --cold) cold=1; shift; continue ;;
    --no-micro) micro=; shift; continue ;;
    --shapes) shapes=$2 ;;
    --runs) runs=$2 ;;
    --files) files=$2 ;;
    --scale) scale=$2 ;;
    --large-files) large_files=$2 ;;
    --large-size) large_size=$2 ;;
    --huge-size) huge_size=$2 ;;
    --dir) dir=$(realpath "$2") ;;
    --cpus) cpus=$2 ;;
    --against)
      if [[ $2 == *=* ]]; then
        against_names+=("${2%%=*}"); against_bins+=("$(realpath "${2#*=}")")
      else
        against_names+=(before); against_bins+=("$(realpath "$2")")
      fi ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ -n "$large_size" ] || large_size=$(((256 << 20) / scale))
[ -n "$huge_size" ] || huge_size=$(((512 << 20) / scale))
for tool in hyperfine /usr/bin/time perl taskset shuf; do
  command -v "$tool" >/dev/null ||
    { echo "needs $tool (apt-get install hyperfine time perl util-linux coreutils)" >&2; exit 1; }
done
strace_ok=
if command -v strace >/dev/null && strace -f -c -o /dev/null true 2>/dev/null; then
  strace_ok=1
else
  echo "SKIP [calls per file]: needs strace that may trace (apt-get install strace)" >&2
fi
# Every command of a shape, the timed ones and those whose memory or calls
# are taken, runs under the same affinity.
on=
on_cmd=(env)
[ -n "$cpus" ] && on="taskset -c $cpus " && on_cmd=(taskset -c "$cpus")

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=$PWD/build/bench
root=$(mktemp -d "${dir:-/tmp}/ticfix-bench.XXXXXX")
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
declare -A limit_name=([clean]="limit: cat" [many-small]="limit: durable write"
                       [large]="limit: durable copy" [huge-line]="limit: read whole")
declare -A second_name=([clean]="limit: 8 cats" [many-small]="limit: no sync"
                        [large]="limit: streaming" [huge-line]="limit: no sync")

results=$root/results.txt
: > "$results"
read -r -a shape_list <<< "$shapes"
for shape in "${shape_list[@]}"; do
  corpus=$root/corpus-$shape
  mkdir "$corpus"
  case $shape in
    clean|many-small) args=(--files "$files") ;;
    large) args=(--files "$large_files" --size "$large_size") ;;
    huge-line) args=(--size "$huge_size") ;;
  esac
  "$bin/bench/make_corpus" "$shape" "$corpus" "${args[@]}"
  count=$(find "$corpus" -type f | wc -l)
  work=$root/work
  prepare="rm -rf $work && cp -a $corpus $work && sync$drop_caches"
  echo "== $shape: $(du -sh "$corpus" | cut -f1) in $count files, $runs rounds" >&2
  # The name and the command line of every command of the shape.
  names=(ticfix "${limit_name[$shape]}" "${second_name[$shape]}" perl "${against_names[@]}")
  cmds=("$bin/ticfix" "${limit_cmd[$shape]}" "${second_cmd[$shape]}" "perl $PWD/bench/fix.pl"
        "${against_bins[@]}")
  for ((round = 1; round <= runs; ++round)); do
    timed=()
    for k in $(shuf -i 0-$((${#names[@]} - 1))); do
      timed+=(-n "${names[$k]}" "cd $work && $on${cmds[$k]} > /dev/null")
    done
    # Its remarks on commands too short to time well would fill the screen.
    hyperfine --style none --runs 1 --prepare "$prepare" \
      --export-json "$root/$shape.$round.json" "${timed[@]}" > "$root/hyperfine.log" 2>&1 ||
      { cat "$root/hyperfine.log" >&2; exit 1; }
  done
  # Peak memory of one run each, on a fresh copy; the calls of another.
  for k in "${!names[@]}"; do
    printf '%s\torder\t%s\t%s\n' "$shape" "${names[$k]}" "$k" >> "$results"
    eval "$prepare"
    (cd "$work" && /usr/bin/time -v -o "$root/peak" sh -c "$on${cmds[$k]} > /dev/null")
    kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$root/peak")
    printf '%s\tpeak\t%s\t%s\n' "$shape" "${names[$k]}" "$kib" >> "$results"
    if [ -n "$strace_ok" ] && { [ "$k" -eq 0 ] || [ "$k" -ge 4 ]; }; then
      eval "$prepare"
      (cd "$work" && "${on_cmd[@]}" strace -f -c -o "$root/calls" "${cmds[$k]}" > /dev/null)
      # The fourth column of the total line, whether or not some calls failed.
      calls=$(awk '$NF == "total" { print $4 }' "$root/calls")
      printf '%s\tcalls\t%s\t%s\n' "$shape" "${names[$k]}" "$calls" >> "$results"
    fi
  done
  largest=$(find "$corpus" -type f -printf '%s\n' | sort -n | tail -1)
  printf '%s\tlargest\t-\t%s\n%s\tfiles\t-\t%s\n' "$shape" "$largest" "$shape" "$count" >> "$results"
  rm -rf "$corpus" "$work"
done

[ -n "$cpus" ] && echo "Every command on CPUs $cpus (taskset -c $cpus)"
echo "Each time: the median, the second-slowest and the slowest of $runs runs"
perl -MJSON::PP -e '
  my ($root, $results, $runs, @shapes) = @ARGV;
  my %info;
  open my $r, "<", $results or die;
  while (<$r>) { chomp; my ($s, $what, $n, $v) = split /\t/; $info{$s}{$what}{$n} = $v }
  my @head = ("shape", "command", "median", "2nd slowest", "slowest", "median/ticfix",
              "calls/file", "peak", "peak/largest");
  my @width = (10, 20, 8, 11, 8, 13, 10, 11, 12);
  print "| ", join(" | ", map { sprintf "%-*s", $width[$_], $head[$_] } 0 .. $#head), " |\n";
  print "|", join("|", map { "-" x ($_ + 2) } @width), "|\n";
  for my $s (@shapes) {
    my %times;
    for my $round (1 .. $runs) {
      open my $f, "<", "$root/$s.$round.json" or die;
      my $j = decode_json(do { local $/; <$f> });
      for my $res (@{ $j->{results} }) {
        push @{ $times{ $res->{command} } }, @{ $res->{times} };
      }
    }
    my %stat;
    for my $n (keys %times) {
      my @t = sort { $a <=> $b } @{ $times{$n} };
      my $median = @t % 2 ? $t[$#t / 2] : ($t[@t / 2 - 1] + $t[@t / 2]) / 2;
      $stat{$n} = [$median, $t[@t > 1 ? -2 : -1], $t[-1]];
    }
    my $order = $info{$s}{order};
    for my $n (sort { $order->{$a} <=> $order->{$b} } keys %$order) {
      my ($median, $second, $slowest) = @{ $stat{$n} };
      my $calls = $info{$s}{calls}{$n};
      my $peak = $info{$s}{peak}{$n};
      my @row = ($s, $n, sprintf("%.3fs", $median), sprintf("%.3fs", $second),
                 sprintf("%.3fs", $slowest), sprintf("%.2fx", $median / $stat{ticfix}[0]),
                 defined $calls ? sprintf("%.1f", $calls / $info{$s}{files}{"-"}) : "",
                 sprintf("%.1f MiB", $peak / 1024),
                 sprintf("%.3fx", $peak * 1024 / $info{$s}{largest}{"-"}));
      print "| ", join(" | ", map { sprintf($_ < 2 ? "%-*s" : "%*s", $width[$_], $row[$_]) }
                               0 .. $#row), " |\n";
    }
  }' "$root" "$results" "$runs" "${shape_list[@]}"

[ -n "$micro" ] || exit 0
"$bin/bench/fix_lines_bench" --benchmark_repetitions="$runs" \
  --benchmark_out="$root/micro.json" --benchmark_out_format=json >&2
perl -MJSON::PP -e '
  open my $f, "<", $ARGV[0] or die;
  my $j = decode_json(do { local $/; <$f> });
  # The repetitions of each benchmark, fastest first.
  my %b;
  for my $run (@{ $j->{benchmarks} }) {
    next unless ($run->{run_type} // "iteration") eq "iteration";
    push @{ $b{ $run->{run_name} // $run->{name} } }, $run;
  }
  for my $n (keys %b) { $b{$n} = [sort { $a->{real_time} <=> $b->{real_time} } @{ $b{$n} }] }
  sub median { my $r = $b{ $_[0] }; $r->[$#$r / 2] }
  sub tail { my $r = $b{ $_[0] }; ($r->[@$r > 1 ? -2 : -1], $r->[-1]) }
  my @rows = (["FixLines", "BM_FixLines", "rate"], ["memcpy", "BM_Memcpy", "rate"],
              ["Load 1 MiB", "BM_Load/1/min_time:3.000", "ms"],
              ["Load 1 GiB", "BM_Load/1024/min_time:3.000", "ms"],
              ["Load 256 MiB, large pages asked for", "BM_LoadLargePages/advice:1/min_time:3.000", "ms"],
              ["Load 256 MiB, large pages refused", "BM_LoadLargePages/advice:0/min_time:3.000", "ms"]);
  printf "\n| %-35s | %-11s | %-11s | %-11s | %-8s |\n", "benchmark", "median", "2nd slowest",
    "slowest", "faults";
  print "|", join("|", map { "-" x ($_ + 2) } 35, 11, 11, 11, 8), "|\n";
  for my $row (@rows) {
    my ($label, $n, $unit) = @$row;
    my @r = (median($n), tail($n));
    my @v = map { $unit eq "rate" ? sprintf("%.2f GB/s", $_->{bytes_per_second} / 1e9)
                                  : sprintf("%.3f ms", $_->{real_time}) } @r;
    printf "| %-35s | %11s | %11s | %11s | %8s |\n", $label, @v,
      defined $r[0]{faults} ? sprintf("%.0f", $r[0]{faults}) : "";
  }
  my ($fix, $copy) = map { median($_)->{bytes_per_second} } "BM_FixLines", "BM_Memcpy";
  my ($one, $gib) = map { median("BM_Load/$_/min_time:3.000")->{real_time} } 1, 1024;
  printf "\nMedians: FixLines at %.0f%% of memcpy; 1 GiB takes %.2fx 1024 loads of 1 MiB\n",
    100 * $fix / $copy, $gib / (1024 * $one);' "$root/micro.json"
