#!/usr/bin/env bash
# Shows that the two packages the package workflow makes hold what they should
# and work: the Debian package passes lintian, installs, repairs the examples
# from PATH and has its manual page found, and the zip's ticfix.exe repairs
# them under Wine.
# Usage: tests/package_test.sh [PACKAGE-DIR]    (default build/packages)
# Installing the Debian package needs root; without root that check is skipped.
set -u
cd "$(dirname "$0")/.." || exit 1
packages=$(realpath -m "${1:-build/packages}")
. tests/lib.sh
export WINEDEBUG=-all
# The prefix .ci/run uses, so that Wine never depends on the home directory.
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine}

version=$(sed -n 's/^project(ticfix VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb=$packages/ticfix_${version}_amd64.deb
zip=$packages/ticfix-${version}-win32.zip
have() { command -v "$1" >/dev/null; }

# The bytes a repair of FILE gives, from Perl: lines are ended by CR LF, any
# line over 254 bytes is cut to 254, and only then are empty lines dropped and
# the last line ended. A file with nothing to cut comes back as it was.
repaired() {
  perl -0777 -ne 'binmode STDOUT;
    my @lines = split /\r\n/, $_, -1;
    pop @lines if @lines && $lines[-1] eq "";
    if (!grep { length > 254 } @lines) { print; exit }
    print substr($_, 0, 254), "\r\n" for grep { length } @lines' "$1"
}

# Runs $TOOL (under $EMULATOR) on a copy of examples/ and checks the report
# and the bytes it leaves.
check_examples() {
  cp examples/*.tic "$work"
  # shellcheck disable=SC2119 # run passes on arguments; ticfix is run without any
  run
  expect_report clean.tic gaps.tic fixed overlong.tic fixed
  cmp -s "$work/clean.tic" examples/clean.tic || fail "clean.tic was changed"
  local name
  for name in gaps.tic overlong.tic; do
    cmp -s examples/$name <(repaired examples/$name) &&
      fail "examples/$name needs no repair, so this check shows nothing"
    cmp -s "$work/$name" <(repaired examples/$name) || fail "$name is not repaired as expected"
  done
}

# A gzip file that two builds make alike: no file name, no time stamp, and
# compressed with -9 (flag byte 0, MTIME 0, XFL 2).
expect_reproducible_gzip() {
  [ "$(od -An -tx1 -j3 -N6 "$1" | tr -d ' \n')" = "000000000002" ] ||
    fail "$1 is not compressed with gzip -9n"
}

# The workflow leaves exactly the two packages, named after the version in
# CMakeLists.txt.
begin "package directory"
[ -n "$version" ] || fail "no version in the project() line of CMakeLists.txt"
got=$(find "$packages" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')
want="ticfix-${version}-win32.zip ticfix_${version}_amd64.deb "
[ "$got" = "$want" ] || fail "$packages holds: $got; expected: $want"
end
if [ ! -f "$deb" ] || [ ! -f "$zip" ]; then finish; fi

# The Debian package holds the program, the compressed manual page, the
# copyright and changelog files and the lintian overrides, owned by root with
# the modes Debian wants, and no LICENSE of its own.
begin "Debian package contents"
listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
files=$(printf '%s\n' "$listing" | grep -v '^d')
want_files='-rwxr-xr-x root/root ./usr/bin/ticfix
-rw-r--r-- root/root ./usr/share/doc/ticfix/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ticfix/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/ticfix
-rw-r--r-- root/root ./usr/share/man/man1/ticfix.1.gz'
[ "$files" = "$want_files" ] || fail "files in the package:
$files
expected:
$want_files"
dirs=$(printf '%s\n' "$listing" | grep '^d' | grep -v '^drwxr-xr-x root/root ')
[ -z "$dirs" ] || fail "directories not 0755 root/root: $dirs"
dpkg-deb -x "$deb" "$work/root"
expect_reproducible_gzip "$work/root/usr/share/man/man1/ticfix.1.gz"
expect_reproducible_gzip "$work/root/usr/share/doc/ticfix/changelog.gz"
[ "$(head -1 "$work/root/usr/share/doc/ticfix/copyright")" = \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "copyright is not in the machine-readable format"
zcat "$work/root/usr/share/doc/ticfix/changelog.gz" | head -1 | grep -q "^ticfix ($version) " ||
  fail "the changelog does not start with version $version"
if have file; then
  file -b "$work/root/usr/bin/ticfix" | grep -q ', stripped' || fail "ticfix is not stripped"
else
  skip "needs file to see that ticfix is stripped"
fi
end

begin "Debian package control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ticfix ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Description | wc -l)" -gt 2 ] || fail "no long description"
end

begin "lintian"
if have lintian; then
  # lintian warns about running as root on stderr; only its findings count.
  findings=$(lintian --fail-on error,warning "$deb" 2>/dev/null) ||
    fail "lintian failed: $findings"
  printf '%s\n' "$findings" | grep -E '^[EW]: ' && fail "lintian reports errors or warnings"
else
  skip "needs lintian"
fi
end

begin "manual page"
if have mandoc; then
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/ticfix.1.gz > "$work/ticfix.1.gz"
  lint=$(mandoc -Tlint -Wwarning "$work/ticfix.1.gz" 2>&1)
  [ -z "$lint" ] || fail "mandoc -Tlint -Wwarning: $lint"
  zcat "$work/ticfix.1.gz" | grep -q "version $version" || fail "the page names no version $version"
else
  skip "needs mandoc"
fi
end

# The install commands of the README and the building notes name the
# packages as the workflow makes them, in the directory where it leaves them.
begin "install commands of the docs"
for check in "README.md:apt install ./build/packages/$(basename "$deb")" \
  "doc/building.md:apt install ./build/packages/$(basename "$deb")" \
  "doc/building.md:dpkg --path-include=/usr/share/man/man1/ticfix.1.gz -i ./build/packages/$(basename "$deb")"; do
  grep -qF "${check#*:}" "${check%%:*}" || fail "${check%%:*} does not say: ${check#*:}"
done
# The sentence as one line, whatever the wrapping.
tr -s ' \n' '  ' < README.md | grep -qF "\`$(basename "$zip")\` into \`build/packages/\`" ||
  fail "the README does not name $(basename "$zip") in build/packages/"
end

# Installed with dpkg, ticfix is found on PATH, repairs the examples, and its
# manual page is found; removed, it is gone.
begin "install with dpkg"
if [ "$(id -u)" -ne 0 ] || ! have dpkg; then
  skip "needs root and dpkg to install the package"
elif dpkg-query -W -f '${Status}' ticfix 2>/dev/null | grep -q 'ok installed'; then
  skip "needs a machine without ticfix installed (this one has it, and it is left alone)"
else
  trap 'dpkg -r ticfix >/dev/null 2>&1' EXIT
  # Slim container images exclude manual pages from every install; this one
  # is among what is checked.
  dpkg --path-include=/usr/share/man/man1/ticfix.1.gz -i "$deb" >/dev/null ||
    fail "dpkg -i failed"
  [ "$(command -v ticfix)" = /usr/bin/ticfix ] ||
    fail "ticfix on PATH is '$(command -v ticfix)', not /usr/bin/ticfix"
  TOOL=ticfix EMULATOR=
  check_examples
  if have man; then
    [ "$(man -w ticfix 2>&1)" = /usr/share/man/man1/ticfix.1.gz ] ||
      fail "man -w ticfix: $(man -w ticfix 2>&1)"
  else
    skip "needs man (man-db) to look the manual page up"
  fi
  dpkg -r ticfix >/dev/null || fail "dpkg -r failed"
  trap - EXIT
  [ ! -e /usr/bin/ticfix ] || fail "/usr/bin/ticfix is still there after dpkg -r"
fi
end

# The zip holds ticfix.exe, LICENSE.txt and README.txt, the two texts with
# CR LF line ends.
begin "Windows zip contents"
names=$(cd "$work" && cmake -E tar tf "$zip" | LC_ALL=C sort | tr '\n' ' ')
[ "$names" = "LICENSE.txt README.txt ticfix.exe " ] || fail "the zip holds: $names"
(cd "$work" && cmake -E tar xf "$zip")
for text in LICENSE.txt README.txt; do
  perl -0777 -ne 'exit(/(?<!\r)\n/ || !/\r\n\z/ ? 1 : 0)' "$work/$text" ||
    fail "$text has a line end other than CR LF"
done
grep -q 'The ticfix authors' "$work/LICENSE.txt" || fail "LICENSE.txt names no authors"
grep -q "Version $version\." "$work/README.txt" || fail "README.txt names no version $version"
if have file; then
  file -b "$work/ticfix.exe" | grep -q '^PE32 executable (console) Intel 80386' ||
    fail "ticfix.exe is $(file -b "$work/ticfix.exe")"
fi
end

# The zip's ticfix.exe repairs the examples under Wine.
begin "Windows program under Wine"
if have wine; then
  unpacked=$(mktemp -d "${TMPDIR:-/tmp}/ticfix-zip.XXXXXX")
  (cd "$unpacked" && cmake -E tar xf "$zip")
  TOOL=$unpacked/ticfix.exe EMULATOR=wine
  check_examples
  rm -rf "$unpacked"
else
  skip "needs wine"
fi
end

finish
