#!/usr/bin/env bash
# The checks a maintainer runs before a commit, each of which must be clean:
# clang-format over the C++ sources, shellcheck over the shell scripts, and
# clang-tidy (.clang-tidy) over the portable and POSIX sources with the
# compile commands of a native build (preset lint, in build/lint), and
# mandoc -Tlint over the manual page as that build configures it.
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

scripts=(tests/*.sh bench/run.sh .ci/run)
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

if [ "$failed" -ne 0 ]; then
  echo "lint: some checks failed" >&2
  exit 1
fi
echo "lint: all checks clean"
