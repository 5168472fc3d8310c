#!/usr/bin/env bash
# Builds OpenSSL's libssl and libcrypto as static libraries for Windows from Debian's source
# package, with the MinGW-w64 cross compiler. Only the Windows test build uses them: its loopback
# HTTPS test servers run inside the test programs under Wine, while the programs themselves use
# WinHTTP and CNG.
# Usage: scripts/build-openssl-windows.sh TRIPLET PREFIX
#   TRIPLET  x86_64-w64-mingw32 (or i686-w64-mingw32)
#   PREFIX   where include/ and lib/ go; nothing is done when PREFIX/lib/libssl.a already exists
# Needs a deb-src entry for Debian's archive (scripts/setup.sh adds one).
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 TRIPLET PREFIX" >&2
  exit 2
fi
triplet="$1"
prefix="$(realpath -m "$2")"
case "$triplet" in
  x86_64-w64-mingw32) target=mingw64 ;;
  i686-w64-mingw32) target=mingw ;;
  *) echo "build-openssl-windows: unknown triplet $triplet" >&2; exit 2 ;;
esac
if [[ -f "$prefix/lib/libssl.a" ]]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bash "$(dirname "$0")/debian-source.sh" openssl "$work/src"
cd "$work/src"
# Only what a TLS server and client need; no engines, no legacy algorithms, no shared modules.
CC="$triplet-gcc-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" RC="$triplet-windres" \
  ./Configure "$target" --prefix="$prefix" --libdir=lib no-shared no-module no-tests \
  no-engine no-legacy no-dso no-comp no-srp no-gost no-idea no-seed no-camellia no-aria \
  no-bf no-cast no-md4 no-mdc2 no-rc2 no-rc4 no-rmd160 no-whirlpool no-ocsp no-ts no-cms \
  no-ct no-srtp no-sm2 no-sm3 no-sm4 no-siphash no-ui-console -O2 >"$work/configure.log" 2>&1 || {
  tail -40 "$work/configure.log" >&2
  exit 1
}
make -j"$(nproc)" build_libs >"$work/make.log" 2>&1 || { tail -40 "$work/make.log" >&2; exit 1; }
make install_dev >/dev/null 2>&1 || { echo "build-openssl-windows: install failed" >&2; exit 1; }
echo "build-openssl-windows: $prefix/lib/libssl.a"
