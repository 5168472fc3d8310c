#!/usr/bin/env bash
# Installs every package that building and testing need. Idempotent; quick when all is present.
# Installing needs root or sudo; when every package is present, nothing does.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl openssl
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libssl-dev libcurl4-openssl-dev
  libcpp-httplib-dev nlohmann-json3-dev
  libspdlog-dev zlib1g-dev
  # Benchmark baselines only (bench/codec), never linked into the programs.
  libwim-dev libdeflate-dev
  hyperfine time tzdata
  e2fsprogs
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

have_deb_src=1
grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/ ||
  have_deb_src=0
if ((${#missing[@]} == 0 && have_deb_src)); then
  echo "setup: all packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null 2>&1; then
    ((${#missing[@]})) && echo "setup: these packages are missing: ${missing[*]}" >&2
    ((have_deb_src)) || echo "setup: apt has no deb-src entry (the Windows build needs one)" >&2
    echo "setup: installing needs root, and sudo is not installed; run this script as root," \
      "or install them yourself" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi

# Source packages (libsodium for the Windows build) need a deb-src entry for Debian's archive.
if ((!have_deb_src)); then
  echo "setup: adding a deb-src entry for Debian's archive"
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
    "Suites: $codename $codename-updates" 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
fi

export DEBIAN_FRONTEND=noninteractive
if ! "${sudo_cmd[@]}" apt-get update -qq; then
  echo "setup: apt-get update failed (it needs root or a working sudo, and Debian's archive)" >&2
  exit 1
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if ! "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "setup: apt-get could not install ${missing[*]} (it needs root or a working sudo)" >&2
    exit 1
  fi
fi
