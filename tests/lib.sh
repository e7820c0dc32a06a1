# Helpers shared by the shell tests: a fresh directory per case, a run of the
# tool there, and checks of its report and of the bytes it left on disk.
# Usage from a test: TOOL=... EMULATOR=... . lib.sh

failures=0
case_name=
work=

# Bytes from a perl expression, so that CR, LF and high bytes stay exact:
#   bytes 'Q x 300, "\r\n"' > file
bytes() { perl -e 'binmode STDOUT; print '"$1"; }

begin() {
  case_name=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/ticfix-test.XXXXXX")
  chmod 755 "$work"
}

end() {
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}

fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

skip() { echo "SKIP [$case_name]: $*"; }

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
      mount) if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
          skip "needs root and the right to mount (unshare -m)"; return 1
        fi ;;
      strace) if ! plain_build || ! can_trace; then
          skip "needs strace on a build without sanitizers"; return 1
        fi ;;
      plain) plain_build || { skip "needs a build without sanitizers"; return 1; } ;;
      *) have "$what" || { skip "needs $what"; return 1; } ;;
    esac
  done
}

# A sanitizer's runtime makes system calls of its own, stops under strace
# and reserves terabytes of address space: faults and memory limits are
# given to a build without sanitizers only.
plain_build() { ! ldd "$TOOL" 2>/dev/null | grep -q 'libasan\|libubsan'; }
can_trace() { have strace && strace -f -qq -o /dev/null true 2>/dev/null; }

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

# The entries of $work in the order the directory lists them, which is the
# order in which the tool visits them.
listing_order() { (cd "$work" && ls -U -A -1); }

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
