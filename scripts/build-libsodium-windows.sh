#!/usr/bin/env bash
# Builds libsodium as a static library for Windows from Debian's source package (the same version
# and patches as the Linux build's libsodium-dev), with the MinGW-w64 cross compiler.
# Usage: scripts/build-libsodium-windows.sh TRIPLET PREFIX
#   TRIPLET  i686-w64-mingw32 or x86_64-w64-mingw32
#   PREFIX   where include/ and lib/libsodium.a go; nothing is done when PREFIX/lib/libsodium.a
#            already exists (the build folder keeps it between builds)
# Needs a deb-src entry for Debian's archive (scripts/setup.sh adds one).
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 TRIPLET PREFIX" >&2
  exit 2
fi
triplet="$1"
prefix="$(realpath -m "$2")"
case "$triplet" in
  i686-w64-mingw32 | x86_64-w64-mingw32) ;;
  *) echo "build-libsodium-windows: unknown triplet $triplet" >&2; exit 2 ;;
esac
if [[ -f "$prefix/lib/libsodium.a" ]]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bash "$(dirname "$0")/debian-source.sh" libsodium "$work/src"
cd "$work/src"
# The source package carries no generated configure script (Debian's build runs autoreconf too).
autoreconf -fi >"$work/autoreconf.log" 2>&1 || { tail -40 "$work/autoreconf.log" >&2; exit 1; }
# No stack-protector runtime (libssp) to link; the programs link everything statically.
./configure --host="$triplet" --prefix="$prefix" --disable-shared --enable-static \
  --disable-ssp --disable-dependency-tracking CC="$triplet-gcc-posix" \
  CFLAGS="-O2" >"$work/configure.log" 2>&1 || {
  tail -40 "$work/configure.log" >&2
  exit 1
}
make -j"$(nproc)" >"$work/make.log" 2>&1 || { tail -40 "$work/make.log" >&2; exit 1; }
make install >/dev/null
echo "build-libsodium-windows: $prefix/lib/libsodium.a"
