#!/usr/bin/env bash
# Installs everything ostrel needs to build, test and run its demo on Debian 12,
# and fetches the two ECMAScript library texts that the binary embeds.
# Idempotent: on a machine that is already set up it only checks and returns.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev openssl libhiredis-dev nlohmann-json3-dev
  libyaml-cpp-dev libtomlplusplus-dev libre2-dev libcli11-dev libfmt-dev
  libboost-stacktrace-dev libmozjs-102-dev libmicrohttpd-dev libsystemd-dev
  # the Prometheus client library (its core: registry, families, text format)
  prometheus-cpp-dev
  # dpkg-shlibdeps (dpkg-dev) and file: the Debian package's dependencies
  dpkg-dev file
  # lintian: the package test checks the built package with it
  lintian
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server redis-tools
)
# npm fetches the two library texts; a machine that already has Node.js with
# its own npm keeps it (Debian's npm conflicts with other Node.js builds).
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The library texts: taken unchanged from the published npm packages and
# checked against known digests. They are not part of the repository.
JS_DIR="$ROOT/.deps/js"
mkdir -p "$JS_DIR"

fetch_js() { # package version path-inside-package output-name sha256
  local pkg="$1" ver="$2" inner="$3" out="$4" sum="$5"
  if [ -f "$JS_DIR/$out" ] && echo "$sum  $JS_DIR/$out" | sha256sum -c --status; then
    return 0
  fi
  local tmp
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "$pkg@$ver" >/dev/null 2>&1)
  tar -xzf "$tmp"/"$pkg"-"$ver".tgz -C "$tmp" "package/$inner"
  if ! echo "$sum  $tmp/package/$inner" | sha256sum -c --status; then
    echo "setup: checksum mismatch for $pkg@$ver $inner" >&2
    rm -rf "$tmp"
    exit 1
  fi
  mv "$tmp/package/$inner" "$JS_DIR/$out"
  rm -rf "$tmp"
}

fetch_js moment 2.29.1 moment.js moment.js \
  f0075677245792b113c801a56bd36682461596ac3830e1d1eac2499ad1460184
fetch_js lodash 4.17.15 lodash.min.js lodash.min.js \
  55e35a1415438685f71fe809dfb0e94ff9d3b994dd8d8ae8f7206bb878d59a84

echo "setup: ok"
