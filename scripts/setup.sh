#!/usr/bin/env bash
# Installs the Debian packages the build needs, where any is missing; arguments name further
# packages a script needs (scripts/check-deb.sh: lintian).
set -euo pipefail

# dpkg-dev: dpkg-shlibdeps, which the Debian package's dependencies are read with.
# help2man: the man pages, made from the programs' --help.
packages=(cmake ninja-build g++ libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev
          dpkg-dev help2man "$@")
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root: apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
