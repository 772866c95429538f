#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-16 libclang-rt-16-dev
  libssl-dev openssl
  libcurl4-openssl-dev curl
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libboost-dev
  libpugixml-dev
  libplist-dev
  zlib1g-dev gzip
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libcpp-httplib-dev
  python3 nodejs procps
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -y
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
