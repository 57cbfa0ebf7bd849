#!/usr/bin/env bash
# Sets up, builds and runs ostrel. Until the job path lands this prints the
# service's version.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target ostrel
./build/cmd/ostrel/ostrel --version
