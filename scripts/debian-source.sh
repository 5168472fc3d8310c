#!/usr/bin/env bash
# Unpacks Debian's source package PACKAGE (the version the archive offers, with Debian's patches
# applied) into the new folder DIR. Only downloads and unpacks, so it needs no root rights, but it
# needs a deb-src entry for Debian's archive (scripts/setup.sh adds one).
# Usage: scripts/debian-source.sh PACKAGE DIR
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 PACKAGE DIR" >&2
  exit 2
fi
package="$1"
dir="$(realpath -m "$2")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get source -qq --download-only "$package" >/dev/null 2>apt.err; then
  cat apt.err >&2
  echo "debian-source: apt-get source $package failed; run scripts/setup.sh (deb-src entry)" >&2
  exit 1
fi
mkdir -p "$(dirname "$dir")"
dpkg-source -q -x ./*.dsc "$dir" >/dev/null 2>&1
