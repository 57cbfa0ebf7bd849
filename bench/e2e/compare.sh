#!/usr/bin/env bash
# One build against another on the same load: BLOCKS blocks, each running
# e2e_load once from each build in a random order, so that the host's drift
# over the minutes falls on both alike. Prints every block's service CPU per
# job, the medians, and the median of the blocks' B/A ratios (the figure to
# read on a noisy host).
#
#   bench/e2e/compare.sh <build A> <build B> [blocks, default 15] [plain jobs, default 4000] [scripted jobs, default 0] [B's e2e_load flags]
#
# B's flags (for example "nostream") let a build be compared with itself in
# another configuration: bench/e2e/compare.sh build build 10 2000 0 nostream
# gives polling only against the stream.
#
# Each build dir needs bench/e2e/e2e_load and cmd/ostrel/ostrel (-DOSTREL_BENCH=ON).
set -euo pipefail

a=${1:?build A}
b=${2:?build B}
blocks=${3:-15}
plain=${4:-4000}
scripted=${5:-0}
bflags=${6:-}
for d in "$a" "$b"; do
  [[ -x "$d/bench/e2e/e2e_load" ]] || { echo "no $d/bench/e2e/e2e_load: build with -DOSTREL_BENCH=ON" >&2; exit 1; }
done

# One run of a build: the phase's service CPU median, µs per job.
run() {
  # shellcheck disable=SC2086 # the flags are words
  "$1/bench/e2e/e2e_load" "$plain" "$scripted" 1 ${2:-} | awk '/ median / { sub(/.*service CPU median /, ""); print $1 + 0; exit }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

as=() bs=() ratios=()
for ((i = 1; i <= blocks; i++)); do
  if ((RANDOM % 2)); then
    ra=$(run "$a"); rb=$(run "$b" "$bflags")
  else
    rb=$(run "$b" "$bflags"); ra=$(run "$a")
  fi
  ratio=$(awk -v x="$rb" -v y="$ra" 'BEGIN { printf "%.3f", x / y }')
  printf 'block %2d  A %7.1f  B %7.1f us CPU/job  B/A %s\n' "$i" "$ra" "$rb" "$ratio"
  as+=("$ra") bs+=("$rb") ratios+=("$ratio")
done
printf 'median  A %s  B %s us CPU/job; median of the blocks'"'"' B/A: %s\n' \
  "$(printf '%s\n' "${as[@]}" | median)" "$(printf '%s\n' "${bs[@]}" | median)" \
  "$(printf '%s\n' "${ratios[@]}" | median)"
