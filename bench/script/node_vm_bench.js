// The same three evaluations as script_bench, in Node's vm module: a fresh
// context per evaluation, both libraries and the wrapper run in it, then
// handler(c). Prints one JSON line per case: {"name", "threads", "ns_per_eval"},
// on one thread also "cpu_ns_per_eval" (the process's CPU time).
//
//   node node_vm_bench.js <folder with moment.js and lodash.min.js> [seconds per case]
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const util = require('util');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

const exprs = [
  'c["temp"] * 1.8 + 32',
  'moment(c["t"]).format("YYYY-MM-DD")',
  '_.sum(_.map(c["list"], x => x.v))',
  'moment(c["t"]).add(_.sum(_.map(c["list"], x => x.v)), "days").format("YYYY-MM-DD")',
];

function makeRunner(dir, expr) {
  const moment = fs.readFileSync(path.join(dir, 'moment.js'), 'utf8');
  const lodash = fs.readFileSync(path.join(dir, 'lodash.min.js'), 'utf8');
  const wrapper = 'function handler(c) { return ' + expr + ' }';
  const script = new vm.Script(moment + ';' + lodash + ';' + wrapper + ';');
  const c = { temp: 20, t: '2024-03-07T10:00:00', list: [{ v: 1 }, { v: 2 }, { v: 3.5 }] };
  const builtins = { console, util };
  return () => {
    const ctx = vm.createContext({
      console,
      require: (name) => {
        if (name in builtins) return builtins[name];
        throw new Error("Cannot find module '" + name + "'");
      },
    });
    script.runInContext(ctx);
    const r = ctx.handler(c);
    return [r, String(r)];
  };
}

function measure(run, seconds) {
  for (let i = 0; i < 20; i++) run();
  let n = 0;
  const start = process.hrtime.bigint();
  const cpuStart = process.cpuUsage();
  const limit = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  do {
    for (let i = 0; i < 10; i++) run();
    n += 10;
    elapsed = process.hrtime.bigint() - start;
  } while (elapsed < limit);
  // CPU of the whole process (its collector and compiler threads included).
  const cpu = process.cpuUsage(cpuStart);
  return { n, ns: Number(elapsed), cpuNs: (cpu.user + cpu.system) * 1000 };
}

if (!isMainThread) {
  const { dir, expr, seconds } = workerData;
  parentPort.postMessage(measure(makeRunner(dir, expr), seconds));
} else {
  const dir = process.argv[2];
  const seconds = Number(process.argv[3] || 2);
  (async () => {
    for (const expr of exprs) {
      const one = measure(makeRunner(dir, expr), seconds);
      console.log(JSON.stringify({ name: expr, threads: 1, ns_per_eval: one.ns / one.n, cpu_ns_per_eval: one.cpuNs / one.n }));
      const results = await Promise.all([0, 1, 2, 3].map(() => new Promise((resolve, reject) => {
        const w = new Worker(__filename, { workerData: { dir, expr, seconds } });
        w.on('message', resolve);
        w.on('error', reject);
      })));
      // Wall time per evaluation with four workers running at once.
      const total = results.reduce((a, r) => a + r.n, 0);
      const wall = Math.max(...results.map((r) => r.ns));
      console.log(JSON.stringify({ name: expr, threads: 4, ns_per_eval: wall / total }));
    }
    console.error('peak RSS: ' + Math.round(process.resourceUsage().maxRSS / 1024) + ' MB');
  })();
}
