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

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
