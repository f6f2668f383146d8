#!/usr/bin/env bash
# Runs lintian on the package that DIR holds: any error or warning fails.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
command -v lintian >/dev/null ||
  { echo "lintian: lintian is not installed; scripts/setup installs it" >&2; exit 1; }
debs=("$1"/marlow_*_*.deb)
[ -f "${debs[0]}" ] ||
  { echo "lintian: no marlow_*.deb in $1: the package build failed or did not run" >&2; exit 1; }
lintian --fail-on error,warning --info --display-info "${debs[0]}"
echo "lintian: no error, no warning"
