#!/usr/bin/env bash
# Runs the script-evaluation benchmark and the same work in Node's vm module
# on this machine, one after the other, and prints the time per evaluation of
# each and their ratio (on 1 thread, and on 4 threads as wall time per
# evaluation while four run at once), and on 1 thread also the process CPU
# time per evaluation of each and their ratio.
#
#   bench/script/run.sh [build dir] [seconds per case]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
secs="${2:-2}"
bin="$build/bench/script/script_bench"
[[ -x "$bin" ]] || { echo "build $bin first (ninja -C $build script_bench)" >&2; exit 1; }
command -v node >/dev/null || { echo "node is not installed" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$bin" --benchmark_format=json --benchmark_min_time="$secs" >"$tmp/ours.json" 2>"$tmp/ours.err"
node "$root/bench/script/node_vm_bench.js" "$root/.deps/js" "$secs" >"$tmp/node.jsonl" 2>"$tmp/node.err"

python3 - "$tmp/ours.json" "$tmp/node.jsonl" <<'PY'
import json, sys
ours = json.load(open(sys.argv[1]))
node = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
exprs = ['c["temp"] * 1.8 + 32', 'moment(c["t"]).format("YYYY-MM-DD")', '_.sum(_.map(c["list"], x => x.v))',
         'moment(c["t"]).add(_.sum(_.map(c["list"], x => x.v)), "days").format("YYYY-MM-DD")']
print(f'{"expression":42} {"threads":>7} {"ostrel us":>10} {"node vm us":>11} {"ratio":>7}   '
      f'{"CPU us: ostrel":>14} {"node":>7} {"ratio":>7}')
for b in ours["benchmarks"]:
    idx = int(b["name"].split("/")[1])
    threads = b["threads"]
    ns = 1e9 / b["items_per_second"]  # wall time per evaluation, all threads together
    n = next(x for x in node if x["name"] == exprs[idx] and x["threads"] == threads)
    line = f'{exprs[idx]:42} {threads:>7} {ns/1000:>10.1f} {n["ns_per_eval"]/1000:>11.1f} {n["ns_per_eval"]/ns:>6.1f}x'
    if threads == 1:
        # Process CPU time per evaluation: steadier than wall time on a
        # shared machine, whose load changes between the two runs.
        assert b["time_unit"] == "ns"
        cpu = b["cpu_time"]
        line += f'   {cpu/1000:>14.1f} {n["cpu_ns_per_eval"]/1000:>7.1f} {n["cpu_ns_per_eval"]/cpu:>6.1f}x'
    print(line)
PY
echo "ostrel (benchmark threads come and go) $(cat "$tmp/ours.err")"
"$bin" --rss_workload "$((secs * 5))"
"$bin" --memory_bombs
echo "node   $(cat "$tmp/node.err")"
