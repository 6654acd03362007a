#!/usr/bin/env bash
# Builds the two Debian packages (scripts/build-deb.sh) and checks each: its name and contents
# (programs, man page, docs with copyright and changelog, under /usr and
# /usr/share/doc/<package>), declared dependencies that are exactly the packages of the libraries
# its programs load, and lintian with no tag at all (-I --pedantic). The two must claim no file in
# common. hook-chain's suite names /usr/bin/vek in its --help and its man page.
# hook-chain-reference's suite, installed from the package, passes against the vek it brings:
# run as root (as in CI) it is installed with dpkg -i and purged afterwards; otherwise, or when
# it is installed already, the unpacked package is run instead.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-deb: $*" >&2
  exit 1
}

scripts/setup.sh lintian
mapfile -t debs < <(scripts/build-deb.sh)
[ ${#debs[@]} -eq 2 ] || fail "build-deb.sh made ${#debs[@]} packages, not 2"
system_deb=${debs[0]}
reference_deb=${debs[1]}
scratch=$(mktemp -d)
installed=""
cleanup() {
  if [ -n "$installed" ]; then dpkg --purge hook-chain-reference >/dev/null; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# check_package DEB NAME PROGRAMS...: name, contents, dependencies and lintian of one package;
# PROGRAMS are its executables, relative to the root.
check_package() {
  local deb=$1 name=$2
  shift 2
  local root="$scratch/$name"
  echo "check-deb: $deb"
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb: package name is not $name"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "$deb: architecture is not $(dpkg --print-architecture)"

  # Contents: regular files with their modes and owners; directories aside.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$scratch/$name.contents"
  {
    for program in "$@"; do
      echo "-rwxr-xr-x root/root ./$program"
      # Every program on the command search path has its man page.
      if [[ $program == usr/bin/* ]]; then
        echo "-rw-r--r-- root/root ./usr/share/man/man1/$(basename "$program").1.gz"
      fi
    done
    for doc in README.md copyright changelog.gz docs/reports.md docs/design.md docs/performance.md; do
      echo "-rw-r--r-- root/root ./usr/share/doc/$name/$doc"
    done
  } | sort >"$scratch/$name.expected"
  diff -u "$scratch/$name.expected" "$scratch/$name.contents" ||
    fail "$deb: unexpected contents (above: - expected, + found)"

  # Dependencies: the packages that own the libraries the programs load, against Depends.
  dpkg-deb -x "$deb" "$root"
  : >"$scratch/$name.needed"
  for program in "$@"; do
    # The packages link the shared libraries: a wholly static program would carry copies of them.
    objdump -p "$root/$program" | awk '$1 == "NEEDED" { found = 1 } END { exit !found }' ||
      fail "$program is linked statically; packaged programs link the shared libraries"
    ldd "$root/$program" >"$scratch/ldd"
    for library in $(objdump -p "$root/$program" | awk '$1 == "NEEDED" { print $2 }'); do
      path=$(awk -v lib="$library" '
        $1 == lib && $2 == "=>" { print $3; exit }
        $2 ~ /^\(/ && $1 ~ ("/" lib "$") { print $1; exit }' "$scratch/ldd")
      [ -n "$path" ] || fail "$program: $library not found by ldd"
      # With merged /usr, dpkg knows a library under either of its two paths.
      owner=$({ dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null; } | cut -d: -f1) ||
        fail "$path belongs to no package"
      echo "$owner" >>"$scratch/$name.needed"
    done
  done
  sort -u -o "$scratch/$name.needed" "$scratch/$name.needed"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "check-deb: Depends: $depends"
  echo "$depends" | tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/' | sort -u >"$scratch/$name.declared"
  diff -u "$scratch/$name.needed" "$scratch/$name.declared" ||
    fail "$deb: declared dependencies differ from the libraries' packages (- loaded, + declared)"
  echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "no lowest libc6 version in Depends"

  # lintian at its most particular: any tag at all, informational and pedantic ones included,
  # fails the check.
  echo "check-deb: lintian -I --pedantic $name:"
  status=0
  lintian --allow-root -I --pedantic --fail-on error,warning,info,pedantic "$deb" || status=$?
  [ "$status" -eq 0 ] || fail "$deb: lintian reports tags (above)"
  echo "check-deb: lintian -I --pedantic on $name: no tag"
}

check_package "$system_deb" hook-chain usr/bin/hook_chain usr/bin/hook_chain_explore
check_package "$reference_deb" hook-chain-reference usr/bin/hook_chain_reference \
  usr/bin/hook_chain_explore_reference usr/libexec/hook_chain/vek

files() { awk '{ print $3 }' "$scratch/$1.contents" | sort; }
common=$(comm -12 <(files hook-chain) <(files hook-chain-reference))
[ -z "$common" ] || fail "files in both packages: $common"

# hook-chain runs /usr/bin/vek, and says so.
suite="$scratch/hook-chain/usr/bin/hook_chain"
"$suite" --help | grep -qxF '    /usr/bin/vek' || fail "$suite --help does not name /usr/bin/vek"
zcat "$scratch/hook-chain/usr/share/man/man1/hook_chain.1.gz" | grep -qF '/usr/bin/vek' ||
  fail "the man page of hook_chain does not name /usr/bin/vek"
echo "check-deb: hook_chain names /usr/bin/vek in its --help and its man page"

# HOOK_CHAIN_VEK runs another vek without a rebuild, and the run says so first; a failure names
# its place as in the source tree, whatever the distribution's flags did to the paths.
packaged_vek="$scratch/hook-chain-reference/usr/libexec/hook_chain/vek"
HOOK_CHAIN_VEK="$packaged_vek" "$suite" >"$scratch/report" 2>"$scratch/stderr" ||
  { cat "$scratch/report" "$scratch/stderr"; fail "$suite failed against HOOK_CHAIN_VEK=$packaged_vek"; }
grep -qxF "hook_chain runs the vek at $packaged_vek (from HOOK_CHAIN_VEK)" "$scratch/stderr" ||
  { cat "$scratch/stderr"; fail "$suite did not name the vek from HOOK_CHAIN_VEK"; }
status=0
HOOK_CHAIN_VEK=/bin/false "$suite" --exact hook_idle_sets_idle_ready >"$scratch/report" 2>&1 ||
  status=$?
[ "$status" -eq 101 ] && grep -q "failed at tests/hook_chain\.cpp:[0-9]*:[0-9]*:$" "$scratch/report" ||
  { cat "$scratch/report"; fail "a failure of the packaged suite does not name tests/hook_chain.cpp"; }
echo "check-deb: hook_chain runs the vek HOOK_CHAIN_VEK names, and names failures' places as in the source"

# hook-chain-reference: its suite against the vek from the package.
if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W hook-chain-reference >/dev/null 2>&1; then
  dpkg -i "$reference_deb" >/dev/null
  installed=yes
  suite=/usr/bin/hook_chain_reference
  [ -x /usr/libexec/hook_chain/vek ] || fail "dpkg -i left no /usr/libexec/hook_chain/vek"
else
  echo "check-deb: not root or hook-chain-reference installed already: running the unpacked package"
  suite="$scratch/hook-chain-reference/usr/bin/hook_chain_reference"
fi
"$suite" --help | grep -qxF "    $(dirname "$(dirname "$suite")")/libexec/hook_chain/vek" ||
  fail "$suite --help does not name the vek beside it"
"$suite" >"$scratch/report" || { cat "$scratch/report"; fail "$suite failed"; }
grep -q '^test result: ok\. 7 passed; 0 failed' "$scratch/report" ||
  { cat "$scratch/report"; fail "$suite did not pass all seven tests"; }
echo "check-deb: $suite passed against the packaged vek"
