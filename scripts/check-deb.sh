#!/usr/bin/env bash
# Builds the Debian package from the release build (scripts/build-deb.sh) and checks it: exactly
# the suite, the bundled vek and the README, under /usr; declared dependencies that are exactly the
# packages of the libraries its programs load, which must be the C library's alone; and a suite
# that, installed from the package, passes against the vek the package brings. Run as root (as in
# CI) it installs the package with dpkg -i and purges it afterwards; otherwise, or when a
# hook-chain package is installed already, it runs the suite from the unpacked package instead.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-deb: $*" >&2
  exit 1
}

deb=$(scripts/build-deb.sh | tail -n 1)
scratch=$(mktemp -d)
installed=""
cleanup() {
  if [ -n "$installed" ]; then dpkg --purge hook-chain >/dev/null; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "check-deb: $deb"
[ "$(dpkg-deb -f "$deb" Package)" = hook-chain ] || fail "package name is not hook-chain"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "architecture is not $(dpkg --print-architecture)"

# Contents: regular files with their modes and owners; directories aside.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$scratch/contents"
cat >"$scratch/expected" <<'LIST'
-rw-r--r-- root/root ./usr/share/doc/hook_chain/README.md
-rwxr-xr-x root/root ./usr/bin/hook_chain
-rwxr-xr-x root/root ./usr/libexec/hook_chain/vek
LIST
sort -o "$scratch/expected" "$scratch/expected"
diff -u "$scratch/expected" "$scratch/contents" || fail "unexpected contents (above: - expected, + found)"

# Dependencies: the packages that own the libraries the programs load, against Depends.
dpkg-deb -x "$deb" "$scratch/root"
for program in "$scratch/root/usr/bin/hook_chain" "$scratch/root/usr/libexec/hook_chain/vek"; do
  # A wholly static program (the bundled vek, where the build allows) loads no library at all.
  if ! objdump -p "$program" | awk '$1 == "NEEDED" { found = 1 } END { exit !found }'; then
    continue
  fi
  ldd "$program" >"$scratch/ldd"
  for library in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(awk -v lib="$library" '
      $1 == lib && $2 == "=>" { print $3; exit }
      $2 ~ /^\(/ && $1 ~ ("/" lib "$") { print $1; exit }' "$scratch/ldd")
    [ -n "$path" ] || fail "$program: $library not found by ldd"
    owner=$(dpkg -S "$path" | cut -d: -f1) || fail "$path belongs to no package"
    echo "$owner" >>"$scratch/needed"
  done
done
sort -u -o "$scratch/needed" "$scratch/needed"
depends=$(dpkg-deb -f "$deb" Depends)
echo "check-deb: Depends: $depends"
echo "$depends" | tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/' | sort -u >"$scratch/declared"
diff -u "$scratch/needed" "$scratch/declared" ||
  fail "declared dependencies differ from the libraries' packages (- loaded, + declared)"
[ "$(cat "$scratch/declared")" = libc6 ] ||
  fail "depends on more than the C library: is the runtime still linked statically?"
echo "$depends" | grep -Eq '^libc6 \(>= [0-9.]+\)$' || fail "no lowest libc6 version in Depends"

# The suite from the package, against the vek from the package.
if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W hook-chain >/dev/null 2>&1; then
  dpkg -i "$deb" >/dev/null
  installed=yes
  suite=/usr/bin/hook_chain
  [ -x /usr/libexec/hook_chain/vek ] || fail "dpkg -i left no /usr/libexec/hook_chain/vek"
else
  echo "check-deb: not root or hook-chain installed already: running the unpacked package"
  suite="$scratch/root/usr/bin/hook_chain"
fi
"$suite" >"$scratch/report" || { cat "$scratch/report"; fail "$suite failed"; }
grep -q '^test result: ok\. 7 passed; 0 failed' "$scratch/report" ||
  { cat "$scratch/report"; fail "$suite did not pass all seven tests"; }
echo "check-deb: $suite passed against the packaged vek"
