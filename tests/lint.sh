#!/usr/bin/env bash
# The checks a maintainer runs before a commit, each of which must be clean:
# clang-format over the C++ sources, shellcheck over the shell scripts, and
# clang-tidy (.clang-tidy) over the portable and POSIX sources with the
# compile commands of a native build (preset lint, in build/lint), mandoc
# over the manual page as that build configures it, and the docs' install
# lines against tests/packages.txt.
# Usage: tests/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in clang-format clang-tidy shellcheck cmake mandoc; do
  command -v "$tool" >/dev/null ||
    { echo "lint: needs $tool (apt-get install $tool)" >&2; exit 1; }
done

failed=0

mapfile -t sources < <(find src bench fuzz \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
echo "== clang-format: ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}" || failed=1

scripts=(tests/*.sh bench/run.sh .ci/run .ci/fresh_root)
echo "== shellcheck: ${#scripts[@]} files"
shellcheck "${scripts[@]}" || failed=1

# The Windows files need the Windows headers; the cross build compiles them.
mapfile -t tidy < <(find src -maxdepth 1 -name '*.cpp' ! -name '*_win32.cpp' ! -name '*_win32_test.cpp' | LC_ALL=C sort)
echo "== clang-tidy: ${#tidy[@]} files"
cmake --preset lint >/dev/null
# Its count of the warnings it filtered out of system headers is no finding.
clang-tidy --quiet -p build/lint "${tidy[@]}" 2> >(grep -Ev '^[0-9]+ warnings? generated\.$' >&2) ||
  failed=1

echo "== mandoc -Tlint: doc/ticfix.1.in"
mandoc -Tlint build/lint/doc/ticfix.1 || failed=1
# mandoc puts "~" in an empty .Pa and "file ..." in an empty .Ar without a
# word: a path or argument given a delimiter alone (".Pa ." for ".Pa \&.")
# is one. Only .Nm stands for the name on its own.
echo "== mandoc -Ttree: no macro filled in for want of an argument"
mandoc -Ttree build/lint/doc/ticfix.1 | perl -ne '
  if (/^\s*(.+?) \(text\) (\d+):\d+ NOSRC$/ && $macro ne "Nm") {
    print "doc/ticfix.1.in:$2: .$macro shows \"$1\", put in for want of an argument\n";
    $bad = 1;
  }
  $macro = $1 if /^\s*(\w+) \((?:elem|head)\)/;
  END { exit($bad ? 1 : 0) }' || failed=1

# The install lines of the docs name exactly their groups of
# tests/packages.txt, which .ci/run installs.
echo "== packages: README.md and doc/building.md against tests/packages.txt"
group() { sed -n "s/^$1: //p" tests/packages.txt; }
installs() { sed -n 's/^    apt-get install -y --no-install-recommends //p' "$1"; }
for check in "README.md:program" "doc/building.md:program tests" "doc/building.md:sshd"; do
  file=${check%%:*}
  want=$(for g in ${check#*:}; do group "$g"; done | paste -sd ' ')
  installs "$file" | grep -qxF -- "$want" ||
    { echo "$file: no install line of exactly: $want"; failed=1; }
done
allowed=$(printf '%s\n' "$(group program)" "$(group program) $(group tests)" "$(group sshd)")
for file in README.md doc/building.md; do
  while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$allowed" ||
      { echo "$file: an install line not in tests/packages.txt: $line"; failed=1; }
  done < <(installs "$file")
done

if [ "$failed" -ne 0 ]; then
  echo "lint: some checks failed" >&2
  exit 1
fi
echo "lint: all checks clean"
