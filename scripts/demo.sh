#!/usr/bin/env bash
# Sets up, builds and runs ostrel's main job end to end on this machine: a
# local redis-server, a stand-in workflow-engine gateway and a stand-in
# platform REST service are started, `ostrel try --live` tries the example
# task configuration of config/examples/ against them (writing nothing), the
# service runs with config/example.yaml over a handful of sample jobs, and what happened to
# each job and every REST call made is printed. Everything started is
# stopped at the end.
#
#   bash scripts/demo.sh [--replicas N]
#
# With --replicas N (for example 2) N processes of the service share the
# peers, and then work on many jobs on one asset at once: the demo shows which
# replica did how many and that no removed key came back.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DOSTREL_BENCH=OFF >/dev/null
cmake --build build --target ostrel ostrel_demo
./build/tests/fakes/ostrel_demo config/example.yaml "$@"
