#!/usr/bin/env bash
# Installs every package that building and testing need. Idempotent; quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl openssl
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libssl-dev libcurl4-openssl-dev
  libcpp-httplib-dev nlohmann-json3-dev
  libspdlog-dev zlib1g-dev
  hyperfine time tzdata
  # The Windows build: cross compilers, Wine (64-bit only) and a virtual display for its windows,
  # GoogleTest's source, and what building libsodium from Debian's source package takes.
  mingw-w64 wine64 xvfb googletest autoconf automake libtool dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# Source packages (libsodium for the Windows build) need a deb-src entry for Debian's archive.
need_update=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "setup: adding a deb-src entry for Debian's archive"
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
    "Suites: $codename $codename-updates" 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  need_update=1
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
  if ((need_update)); then
    "${sudo_cmd[@]}" apt-get update -qq
  fi
fi
