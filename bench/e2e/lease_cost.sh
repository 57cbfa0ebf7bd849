#!/usr/bin/env bash
# What the asset lease costs a job: BLOCKS blocks, each running e2e_load once
# with the lease on and once with it off, in a random order, so that the
# host's drift over the minutes falls on both alike. Prints every block's
# service CPU per job, the medians, and the median of the blocks' on/off
# ratios (the figure to read: a noisy host moves the medians by more than the
# lease costs, the ratio within a block far less).
#
#   bench/e2e/lease_cost.sh [build dir, default build] [blocks, default 20] [plain jobs, default 4000] [scripted jobs, default 0]
#
# Give either plain or scripted jobs, not both: one phase is measured.
set -euo pipefail

build=${1:-build}
blocks=${2:-20}
plain=${3:-4000}
scripted=${4:-0}
bin="$build/bench/e2e/e2e_load"
[[ -x "$bin" ]] || { echo "no $bin: build with -DOSTREL_BENCH=ON" >&2; exit 1; }

# One run: the phase's service CPU median, µs per job.
run() {
  "$bin" "$plain" "$scripted" 1 "$@" | awk '/ median / { sub(/.*service CPU median /, ""); print $1 + 0; exit }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ons=() offs=() ratios=()
for ((b = 1; b <= blocks; b++)); do
  if ((RANDOM % 2)); then
    on=$(run); off=$(run nolease)
  else
    off=$(run nolease); on=$(run)
  fi
  ratio=$(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.3f", a / b }')
  printf 'block %2d  on %7.1f  off %7.1f us CPU/job  on/off %s\n' "$b" "$on" "$off" "$ratio"
  ons+=("$on") offs+=("$off") ratios+=("$ratio")
done
printf 'median  on %s  off %s us CPU/job; median of the blocks'"'"' on/off: %s\n' \
  "$(printf '%s\n' "${ons[@]}" | median)" "$(printf '%s\n' "${offs[@]}" | median)" \
  "$(printf '%s\n' "${ratios[@]}" | median)"
