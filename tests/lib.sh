# Helpers shared by the shell tests: a fresh directory per case, a run of the
# tool there, and checks of its report and of the bytes it left on disk.
# Usage from a test:
#   . "$(dirname "$0")/lib.sh"
#   use_tool "$@"          # TOOL [EMULATOR...]

TOOL=${TOOL:-}
EMULATOR=${EMULATOR:-}
# use_tool TOOL [EMULATOR...]: the tool the cases run, and what it runs
# under (Wine, for the Windows build; nothing for a native one).
use_tool() {
  TOOL=$(realpath "$1")
  # The helpers built beside it.
  # shellcheck disable=SC2034  # used by the tests that source this file
  BUILD_DIR=$(dirname "$TOOL")
  shift
  EMULATOR="$*"
  export WINEDEBUG=-all
  reachable_tool
}

# Cases run the tool as another user too (uid 65534, or a uid of no
# account), who may not reach a build tree under a private directory such
# as /root (mode 0700): there the cases run a copy of the tool in a
# directory of the suite's own that every user may enter.
reachable_tool() {
  [ "$(id -u)" -eq 0 ] && have setpriv || return 0
  setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$TOOL" 2>/dev/null && return 0
  if ! { make_stand_ins && cp "$TOOL" "$stand_ins/" && chmod 755 "$stand_ins/${TOOL##*/}"; }; then
    echo "cannot copy $TOOL where other users reach it"
    exit 1
  fi
  TOOL=$stand_ins/${TOOL##*/}
}

# preloadable VAR: LD_PRELOAD is a list split at spaces and colons, so a
# library whose path has either (a tree under "My Projects") is preloaded
# through a link of a plain name; VAR is set to that link.
preloadable() {
  local -n library=$1
  case $library in *[\ :]*) ;; *) return 0 ;; esac
  if ! { make_stand_ins && ln -s "$library" "$stand_ins/${library##*/}"; }; then
    echo "cannot link $library under a plain name"
    exit 1
  fi
  library=$stand_ins/${library##*/}
}

# The directory of the copies and links above, made when first needed;
# drop_stand_ins (called by finish) removes it.
stand_ins=
make_stand_ins() {
  [ -n "$stand_ins" ] && return 0
  stand_ins=$(mktemp -d "${TMPDIR:-/tmp}/ticfix-stand-ins.XXXXXX") && chmod 755 "$stand_ins"
}
drop_stand_ins() {
  [ -z "$stand_ins" ] || rm -rf "$stand_ins"
  stand_ins=
}

# The file most cases repair, and what the repair makes of it: a line cut,
# an empty line dropped, zero and high bytes kept, the last line ended.
long='"a" x 300, "\r\nb\r\n\r\n", "\xff\x00" x 200, "\r\nlast"'
# shellcheck disable=SC2034  # used by the tests that source this file
fixed='"a" x 254, "\r\nb\r\n", "\xff\x00" x 127, "\r\nlast\r\n"'

failures=0
case_name=
work=
aside=
# Cases that ran and cases that printed a SKIP line: a suite whose every
# case was skipped ends with SkipStatus, which CTest shows as skipped.
SkipStatus=77
ran_cases=0
skipped_cases=0
case_open=
case_skipped=

# Bytes from a perl expression, so that CR, LF and high bytes stay exact:
#   bytes 'Q x 300, "\r\n"' > file
bytes() { perl -e 'binmode STDOUT; print '"$1"; }

# make_files N: f1.tic to fN.tic (numbered to the width of N), each $long.
make_files() {
  local paths
  mapfile -t paths < <(seq -f "$work/f%0${#1}g.tic" 1 "$1")
  bytes_to "$long" "${paths[@]}"
}

# The same bytes into every file named, in one process:
#   bytes_to '"a" x 300, "\r\n"' "$work"/f1.tic "$work"/f2.tic
bytes_to() {
  perl -e 'my $bytes = join "", eval shift; die $@ if $@;
    for my $name (@ARGV) {
      my $f;
      open($f, ">:raw", $name) && print($f $bytes) && close($f) or die "$name: $!\n";
    }' "$@"
}

# A case works in $work, the directory the tool runs in, and keeps what the
# test needs beside it (reports, copies) in $aside.
begin() {
  close_case
  case_name=$1
  case_open=1
  work=$(mktemp -d "${TMPDIR:-/tmp}/ticfix-test.XXXXXX")
  aside=$(mktemp -d "${TMPDIR:-/tmp}/ticfix-aside.XXXXXX")
  chmod 755 "$work"
}

end() {
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work" "$aside"
}

fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# skip "needs WHAT": what the case lacks, in the one form of every skip line,
# so that `grep 'SKIP .*: needs'` finds them all.
skip() {
  case $1 in
    needs\ *) ;;
    *) fail "a skip line that does not say what is needed: $*" ;;
  esac
  echo "SKIP [$case_name]: $*"
  [ -n "$case_skipped" ] || skipped_cases=$((skipped_cases + 1))
  case_skipped=1
}

close_case() {
  [ -z "$case_open" ] || [ -n "$case_skipped" ] || ran_cases=$((ran_cases + 1))
  case_open=
  case_skipped=
}

# Runs the tool in $work with the given arguments; sets $report and $status.
run() {
  report=$(cd "$work" && $EMULATOR "$TOOL" "$@" | tr -d '\r'; exit "${PIPESTATUS[0]}")
  status=$?
}

# The report with each entry's lines kept together and the entries sorted,
# since the directory decides the order in which entries are visited.
grouped() {
  awk '/^(fixed|! )/ { entry = entry "\n" $0; next }
       { if (started) print entry; entry = $0; started = 1 }
       END { if (started) print entry }' | LC_ALL=C sort
}

expect_report() {
  local want
  want=$(printf '%s\n' "$@" | grouped)
  [ "$status" -eq 0 ] || fail "exit status $status"
  [ "$(printf '%s\n' "$report" | grouped)" = "$want" ] ||
    fail "report was:
$report
expected (as entries, in any order):
$want"
}

expect_empty_report() {
  [ "$status" -eq 0 ] || fail "exit status $status"
  [ -z "$report" ] || fail "report was: $report"
}

# expect_bytes FILE PERL-EXPRESSION
expect_bytes() {
  cmp -s "$work/$1" <(bytes "$2") || fail "$1 differs from the expected bytes"
}

expect_names() {
  local got want
  got=$(cd "$work" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "directory holds: $got; expected: $want"
}

# --- For the fault tests, which run the tool as root or as another user ------
have() { command -v "$1" >/dev/null; }
# shellcheck disable=SC2034  # used by the tests that source this file
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# The names in $work, one per line, in no particular order.
entries() { find "$work" -mindepth 1 -maxdepth 1 -printf '%f\n'; }

# Whether this machine can give a case what it needs; `needs root mount`
# reports the first thing missing as a skip of the current case.
needs() {
  local what
  for what in "$@"; do
    case $what in
      root) if [ "$(id -u)" -ne 0 ] || ! have setpriv; then skip "needs root"; return 1; fi ;;
      mount) if [ "$(id -u)" -ne 0 ]; then skip "needs root, to mount"; return 1; fi
        if ! refused=$(unshare -m mount -t tmpfs -o size=1m none "$aside" 2>&1); then
          skip "needs the right to mount (unshare -m), refused: $refused"; return 1
        fi ;;
      strace) if ! plain_build || ! can_trace; then
          skip "needs strace on a build without sanitizers"; return 1
        fi ;;
      plain) plain_build || { skip "needs a build without sanitizers"; return 1; } ;;
      acl) if ! have setfacl || ! have getfacl || ! : > "$aside/acl" ||
           ! setfacl -m u:nobody:r "$aside/acl" 2>/dev/null; then
          skip "needs setfacl, getfacl and a file system that takes ACLs"; return 1
        fi ;;
      unnamed) unnamed_files || {
          skip "needs unnamed temporary files (O_TMPFILE), which $(stat -f -c %T "$work") lacks"
          return 1
        } ;;
      *) have "$what" || { skip "needs $what"; return 1; } ;;
    esac
  done
}

# A sanitizer's runtime makes system calls of its own, stops under strace
# and reserves terabytes of address space: faults and memory limits are
# given to a build without sanitizers only.
plain_build() { ! ldd "$TOOL" 2>/dev/null | grep -q 'libasan\|libubsan'; }
can_trace() { have strace && strace -f -qq -o /dev/null true 2>/dev/null; }

# Whether the file system of $work has unnamed files (O_TMPFILE, which is
# O_DIRECTORY and 020000000 on every Linux that ticfix is built for).
# Where it has none, the tool names its temporary files name.PID-N.tmp at
# once, and a fault in naming an unnamed file can never happen.
unnamed_files() {
  perl -MFcntl -e 'sysopen(my $f, $ARGV[0], O_DIRECTORY | 020000000 | O_RDWR, 0600) or exit 1' "$work"
}

# The most files one group of rewrites holds: 256, or fewer where the
# process may open fewer descriptors (eight for each file, sixteen kept).
group_files() {
  local limit
  limit=$(ulimit -n)
  if [ "$limit" != unlimited ] && [ $(((limit - 16) / 8)) -lt 256 ]; then
    echo $(((limit - 16) / 8))
  else
    echo 256
  fi
}

# await SECONDS WHAT CONDITION [ARG...]: waits for the event that the perl
# code CONDITION (given @ARGV = ARG...) tells has come, looking each
# millisecond; CONDITION dies with the reason when the event can no longer
# come. Fails the case, naming WHAT, when it has not come in SECONDS.
await() {
  local seconds=$1 what=$2 why
  shift 2
  if why=$(perl -MTime::HiRes=time -e 'my $seconds = shift; my $test = eval "sub { " . shift . " }" or die $@;
      my $deadline = time + $seconds;
      until (eval { $test->() }) {
        if ($@) { print $@; exit 1 }
        if (time > $deadline) { print "not within $seconds s\n"; exit 1 }
        select undef, undef, undef, 0.001;
      }' "$seconds" "$@"); then
    return 0
  fi
  fail "$what never came: $why"
  return 1
}

# Perl code for await: whether process $ARGV[0] is still there (not ended,
# nor a zombie); dies when it is not.
alive='open(my $s, "<", "/proc/$ARGV[0]/stat") && <$s> !~ /^\d+ \(.*\) Z/s
         or die "process $ARGV[0] ended first\n";'

# await_temp_file PID NAME: waits until process PID (in $work) holds the
# temporary file of NAME open, unnamed or named.
await_temp_file() {
  await 60 "a temporary file of $2" "$alive"'
    for (glob "/proc/$ARGV[0]/fd/*") {
      my $to = readlink or next;
      return 1 if $to =~ m{^\Q$ARGV[1]\E/(#\d+ \(deleted\)|\Q$ARGV[2]\E\.\d+-\d+\.tmp)$};
    }
    0' "$1" "$(realpath "$work")" "$2"
}

# await_blocked_open PID: waits until process PID sleeps in an open.
await_blocked_open() {
  await 60 "process $1 waiting in an open" "$alive"'
    require "syscall.ph";
    open(my $call, "<", "/proc/$ARGV[0]/syscall") or return 0;
    my ($number) = split " ", <$call>;
    open(my $stat, "<", "/proc/$ARGV[0]/stat") or return 0;
    $number eq &SYS_openat && <$stat> =~ /^\d+ \(.*\) S /s' "$1"
}

# --- Holding the tool at a system call ----------------------------------------
# hold CALLS WHEN [RUNNER...]: runs the tool in $work under strace, which
# delays the WHEN-th call (strace counts thread by thread) of each of CALLS
# (a list such as fsync,fdatasync) by $hold_for microseconds, and returns
# once a thread of the tool has entered such a call and is held there: its
# id is in $held. Strace writes every entry to a call as it happens, so the
# waiting is for that line. The report goes to $aside/report; held_end
# waits for the run. Fails the case if the run ends without being held.
hold_for=1000000
hold() {
  local calls=$1 when=$2
  shift 2
  exec {hold_trace}< <(cd "$work" && exec "$@" strace -f -qq -o /dev/fd/3 -e trace="$calls" \
    -e inject="$calls:delay_enter=$hold_for:when=$when" "$TOOL" 3>&1 > "$aside/report")
  hold_run=$!
  if held=$(perl -e 'my ($calls, $when) = @ARGV; $calls =~ s/,/|/g;
      $SIG{ALRM} = sub { print "not within 60 s\n"; exit 1 }; alarm 60;
      my ($text, $from, %count) = ("", 0);
      while (sysread STDIN, $text, 65536, length $text) {
        pos($text) = $from;
        while ($text =~ /^(\d+) +($calls)\(/mg) {
          $from = pos $text;
          next if ++$count{"$1 $2"} < $when;
          if ($text =~ /\(DELAYED\)/) { print "a held call had already returned\n"; exit 1 }
          print "$1\n"; exit 0;
        }
      }
      print "the run ended first; strace wrote: ", substr($text, -300), "\n"; exit 1' "$calls" "$when" <&"$hold_trace"); then
    return 0
  fi
  fail "the tool was never held at $calls: $held"
  held=
  return 1
}

# held_check WHAT: fails the case if a held call has already returned, that
# is, if WHAT (done since hold returned) was not done while the tool was held.
held_check() {
  perl -e 'my $ready = ""; vec($ready, 0, 1) = 1; my $text = "";
    while (select(my $r = $ready, undef, undef, 0) > 0) { sysread(STDIN, $text, 65536, length $text) or last }
    exit($text =~ /\(DELAYED\)/ ? 1 : 0)' <&"$hold_trace" ||
    fail "the tool went on before this was done: $1"
}

# held_end: waits for the held run to end; sets $status and $report.
held_end() {
  cat <&"$hold_trace" > /dev/null
  wait "$hold_run"
  status=$?
  exec {hold_trace}<&-
  report=$(cat "$aside/report")
}

# The process a thread belongs to.
process_of() { awk '$1 == "Tgid:" { print $2 }' "/proc/$1/status"; }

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

# The exact report, line for line and in order.
expect_exact_report() {
  local want
  want=$(printf '%s\n' "$@")
  [ "$status" -eq 0 ] || fail "exit status $status"
  [ "$report" = "$want" ] || fail "report was:
$report
expected, in this order:
$want"
}

# expect_temp_files_at_most MOST FILE...: besides the files FILE..., $work
# holds at most MOST names, each a temporary file NAME.PID-N.tmp of one of
# them: what a killed run may leave.
expect_temp_files_at_most() {
  local most=$1 name temps=()
  local -A listed=()
  shift
  for name; do listed[$name]=1; done
  while IFS= read -r name; do
    [ -n "${listed[$name]:-}" ] && continue
    if [[ $name =~ ^(.*)\.[0-9]+-[0-9]+\.tmp$ ]] && [ -n "${listed[${BASH_REMATCH[1]}]:-}" ]; then
      temps+=("$name")
    else
      fail "left behind: $name"
    fi
  done < <(entries)
  [ "${#temps[@]}" -le "$most" ] ||
    fail "${#temps[@]} temporary files left, at most $most expected: ${temps[*]}"
}

# The entries of $work in the order the directory lists them, which is the
# order in which the tool visits them.
listing_order() { (cd "$work" && ls -U -A -1); }

finish() {
  close_case
  drop_stand_ins
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  if [ "$ran_cases" -eq 0 ] && [ "$skipped_cases" -gt 0 ]; then
    echo "all skipped"
    exit "$SkipStatus"
  fi
  echo "all checks passed"
}
