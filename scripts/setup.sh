#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent; quick when all is
# present. Installing needs root or sudo; when every package is present, nothing does.
# Usage: bash scripts/setup.sh [demo]
#   demo  only what the demo and the walkthrough need: the Linux build of the programs and tools
#   (none) everything: also the tests, the benchmarks and the Windows build (cross compilers,
#          Wine, a virtual display), which need Debian's source packages too
# Prints one line per step; apt's own output goes to the log file it names.
set -euo pipefail

demo_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libsodium-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev zlib1g-dev
  e2fsprogs  # chattr: the demo's undeletable diagnostic file
)
test_packages=(
  curl clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libspdlog-dev
  # Benchmark baselines only (bench/codec), never linked into the programs.
  libwim-dev libdeflate-dev
  hyperfine time tzdata
  stress-ng  # the load of scripts/flake-hunt.sh
  minisign   # the update lists' signatures are checked against the publishers' own tool
  clang-format  # scripts/check-format.sh: the changed lines as .clang-format writes them
  # The Windows build: cross compilers, Wine (64-bit only) and a virtual display for its windows,
  # GoogleTest's source, and what building libsodium from Debian's source package takes.
  mingw-w64 wine64 xvfb googletest autoconf automake libtool dpkg-dev
)

case "${1:-}" in
  "") packages=("${demo_packages[@]}" "${test_packages[@]}"); need_deb_src=1 ;;
  demo) packages=("${demo_packages[@]}"); need_deb_src=0 ;;
  *) echo "usage: bash scripts/setup.sh [demo]" >&2; exit 2 ;;
esac
log="${TMPDIR:-/tmp}/torvane-setup.log"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

have_deb_src=1
if ((need_deb_src)); then
  grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/ ||
    have_deb_src=0
fi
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

# run_logged WHAT COMMAND...: one line for the step, the command's output in the log; on failure
# the log's end and its name.
: > "$log"
run_logged() {
  local what="$1"
  shift
  echo "setup: $what"
  if ! "$@" >> "$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "setup: $what failed (it needs root or a working sudo, and Debian's archive);" \
      "apt's output is in $log" >&2
    exit 1
  fi
}

# Source packages (libsodium for the Windows build) need a deb-src entry for Debian's archive.
if ((!have_deb_src)); then
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  run_logged "adding a deb-src entry for Debian's archive" "${sudo_cmd[@]}" tee \
    /etc/apt/sources.list.d/debian-src.sources < <(printf '%s\n' 'Types: deb-src' \
      'URIs: http://deb.debian.org/debian' "Suites: $codename $codename-updates" \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg')
fi

export DEBIAN_FRONTEND=noninteractive
echo "setup: apt's output goes to $log"
run_logged "updating the package lists" "${sudo_cmd[@]}" apt-get update -q
if ((${#missing[@]})); then
  run_logged "installing ${#missing[@]} packages: ${missing[*]}" \
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
echo "setup: done"
