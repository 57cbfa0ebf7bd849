// Script evaluation speed: three typical template expressions, one that uses
// neither library, one moment.js and one Lodash, on 1 and 4 threads. Each
// iteration is one whole DoScript (fresh state, call, both projections).
// With --rss_workload <seconds> it runs four long-lived threads instead and
// prints the peak resident memory; with --memory_bombs, four threads of
// memory bombs at once and the peak resident memory; with --helper_overhead
// <ostrel executable> <seconds>, the cost of evaluating in a helper process,
// one evaluation a request and a job's four in one;
// with --result_memory <ostrel executable> [trim], the memory of this process
// and its helpers around four large script results at once; with
// --first_after_idle <ostrel executable>, the wall time of the first
// evaluation when no helper runs (a helper's start included) against a warm
// one.
//
// DoScript writes two lines per evaluation to standard output; they go to
// /dev/null here and the report goes to the original standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "service/flow/script.h"
#include "service/flow/engine/script_engine.h"
#include "service/flow/script_helper.h"
#include "tests/fakes/processes.h"

namespace {

using ostrel::testing::PssKb;

using service::flow::DoScript;
namespace json = service::json;

const char* const kExprs[] = {
    R"(c["temp"] * 1.8 + 32)",
    R"(moment(c["t"]).format("YYYY-MM-DD"))",
    R"(_.sum(_.map(c["list"], x => x.v)))",
    R"(moment(c["t"]).add(_.sum(_.map(c["list"], x => x.v)), "days").format("YYYY-MM-DD"))",
};

json::Value Args() {
  return {{"temp", 20.0},
          {"t", "2024-03-07T10:00:00"},
          {"list", json::Value::array({{{"v", 1.0}}, {{"v", 2.0}}, {{"v", 3.5}}})}};
}

void BM_DoScript(benchmark::State& state) {
  std::string wrapper = "function handler(c) { return " + std::string(kExprs[state.range(0)]) + " }";
  std::vector<json::Value> args{Args()};
  for (auto _ : state) {
    auto r = DoScript(wrapper, args);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kExprs[state.range(0)]);
}
// The CPU column is the whole process's CPU time (the engine's helper work
// and the watchdog included), to compare with Node's process CPU time.
BENCHMARK(BM_DoScript)->DenseRange(0, 3)->Threads(1)->Threads(4)->UseRealTime()->MeasureProcessCPUTime();

// Four long-lived threads, as in the job worker, evaluating the three
// expressions in turn for `seconds`; prints the process's peak RSS.
int RssWorkload(std::ostream& report, double seconds) {
  std::atomic<long> evaluations{0};
  std::atomic<bool> failed{false};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<json::Value> args{Args()};
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        auto r = DoScript("function handler(c) { return " + std::string(kExprs[i % 4]) + " }", args);
        if (!r) failed = true;
        ++evaluations;
      }
    });
  }
  for (auto& th : threads) th.join();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  report << "4 threads, " << evaluations.load() << " evaluations in " << seconds
         << " s: peak RSS " << ru.ru_maxrss / 1024 << " MB" << (failed ? " (some evaluations FAILED)" : "") << "\n";
  return failed ? 1 : 0;
}

// Four threads each run memory bombs at once under the default memory limit (a
// two-byte string of 2^30 characters, 768 MB of strings held, arrays and typed
// arrays without end); prints the process's peak RSS and how each evaluation ended.
int MemoryBombs(std::ostream& report) {
  const char* const bombs[] = {
      R"(function handler(c) { return "\u1234".repeat(2 ** 30 - 2).indexOf("q") })",
      R"(function handler(c) { var a = []; for (var i = 0; i < 3; i++) a.push("x".repeat(256 << 20) + i);
                              return a.map(s => s.indexOf("q")) })",
      R"(function handler(c) { var a = []; while (true) a.push(JSON.parse("[" + "1.5,".repeat(1 << 18) + "1]")); })",
      R"(function handler(c) { var a = []; while (true) a.push(new Float64Array(1 << 20)); })",
  };
  // The memory limit is the default; the time limit is raised so that every
  // bomb reaches it on a busy machine.
  auto limits = service::flow::GetScriptLimits();
  limits.time = std::chrono::seconds(120);
  service::flow::SetScriptLimits(limits);
  std::atomic<int> out_of_memory{0};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto r = DoScript(bombs[(t + i) % 4], {Args()});
        if (!r && r.error().message().find("ran out of memory") != std::string::npos) ++out_of_memory;
        else std::cerr << "bomb " << (t + i) % 4 << " ended otherwise: " << (r ? std::string("ok") : r.error().message()) << "\n";
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  report << "4 threads x 4 memory bombs (limit " << (service::flow::GetScriptLimits().heap_bytes >> 20)
         << " MB each): " << out_of_memory.load() << "/16 ran out of memory in " << secs << " s; peak RSS "
         << ru.ru_maxrss / 1024 << " MB\n";
  return out_of_memory.load() == 16 ? 0 : 1;
}

// CPU time of a process (user + system) in seconds, from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The cost of evaluating in a helper process: each expression on one thread
// for `seconds`, first here and then through a helper started from
// `executable`; CPU time per evaluation of this process and of the helper
// together, and the difference.
int HelperOverhead(std::ostream& report, const std::string& executable, double seconds) {
  std::vector<json::Value> args{Args()};
  auto run = [&](const std::string& wrapper, double& cpu_us, double& wall_us) {
    // Warm up (the helper's start and the engine's first evaluation).
    for (int i = 0; i < 20; ++i) (void)DoScript(wrapper, args);
    auto helpers = service::flow::ScriptHelperPids();
    double helper_cpu = helpers.empty() ? 0 : ProcessCpuSeconds(helpers[0]);
    double self_cpu = ProcessCpuSeconds(getpid());
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    long n = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (!DoScript(wrapper, args)) return false;
      ++n;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = ProcessCpuSeconds(getpid()) - self_cpu;
    if (!helpers.empty()) cpu += ProcessCpuSeconds(helpers[0]) - helper_cpu;
    cpu_us = cpu * 1e6 / static_cast<double>(n);
    wall_us = wall * 1e6 / static_cast<double>(n);
    return true;
  };
  double here_cpu[4], here_wall[4], helper_cpu[4], helper_wall[4];
  for (int i = 0; i < 4; ++i) {
    if (!run("function handler(c) { return " + std::string(kExprs[i]) + " }", here_cpu[i], here_wall[i])) return 1;
  }
  service::flow::UseScriptHelpers(executable);
  for (int i = 0; i < 4; ++i) {
    if (!run("function handler(c) { return " + std::string(kExprs[i]) + " }", helper_cpu[i], helper_wall[i])) return 1;
  }
  report << "CPU (and wall) time per evaluation on one thread, in this process vs through a helper process:\n";
  for (int i = 0; i < 4; ++i) {
    report << "  " << kExprs[i] << ": " << here_cpu[i] << " us (" << here_wall[i] << ") vs " << helper_cpu[i]
           << " us (" << helper_wall[i] << "); overhead " << helper_cpu[i] - here_cpu[i] << " us CPU\n";
  }
  // A job's templates travel to the helper together: a job of four
  // templates of the first expression (the one whose own cost varies least),
  // one request for the four.
  std::vector<service::flow::ScriptCall> job;
  for (int i = 0; i < 4; ++i) job.push_back({"function handler(c) { return " + std::string(kExprs[0]) + " }", args});
  auto run_job = [&](bool in_helper, double& cpu_us) {
    auto once = [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto results = service::flow::DoScripts(job, until);
      return results.size() == job.size() && results.back().has_value();
    };
    for (int i = 0; i < 5; ++i) (void)once();
    auto helpers = service::flow::ScriptHelperPids();
    double helper_cpu0 = in_helper && !helpers.empty() ? ProcessCpuSeconds(helpers[0]) : 0;
    double self_cpu = ProcessCpuSeconds(getpid());
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long n = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (!once()) return false;
      n += static_cast<long>(job.size());
    }
    double cpu = ProcessCpuSeconds(getpid()) - self_cpu;
    if (in_helper && !helpers.empty()) cpu += ProcessCpuSeconds(helpers[0]) - helper_cpu0;
    cpu_us = cpu * 1e6 / static_cast<double>(n);
    return true;
  };
  double job_helper = 0;
  if (!run_job(true, job_helper)) return 1;
  report << "  a job of four of the first, in one request: " << job_helper << " us per evaluation vs " << here_cpu[0]
         << " us in this process; overhead " << job_helper - here_cpu[0] << " us CPU per evaluation\n";
  return 0;
}

// This process and its script helpers.
long TreePssKb() {
  long kb = PssKb(getpid());
  for (pid_t p : service::flow::ScriptHelperPids()) kb += PssKb(p);
  return kb;
}

// Four threads at once evaluate a script whose result is large, through
// helpers, and keep the results until all four are done, as four jobs in
// hand would; then the results go. Two cases: 4M empty strings (12 MB of
// JSON; over a job's budget, refused while it is decoded) and 600,000
// strings of 20 characters (under it). Prints the tree's PSS before, its
// peak (sampled every 20 ms), and after 1 s and 5 s. With `trim`, this
// process calls malloc_trim(0) once the results are gone.
int ResultMemory(std::ostream& report, const std::string& executable, bool trim) {
  service::flow::UseScriptHelpers(executable);
  (void)DoScript("function handler(c) { return 1 }", {Args()});
  const char* const cases[] = {
      "function handler(c) { return [{id: 'br', keys: new Array(4e6).fill('')}] }",
      "function handler(c) { return [{id: 'br', keys: _.times(600000, i => 'abcdefghijklmnop' + (1000 + i % 1000))}] }",
  };
  int rc = 0;
  for (const char* script : cases) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = TreePssKb();
    std::atomic<long> peak{idle};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), TreePssKb());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<service::errors::Result<service::flow::ScriptValue>> results(4);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        results[t] = DoScript(script, {Args()});
        ++done;
        while (done.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    for (auto& th : threads) th.join();
    int ok = 0;
    std::string failure;
    for (auto& r : results) {
      if (r) ++ok;
      else failure = r.error().message().substr(0, 120);
    }
    results.clear();
    results.shrink_to_fit();
    if (trim) malloc_trim(0);
    const auto gone = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after1 = TreePssKb();
    std::this_thread::sleep_for(gone + std::chrono::seconds(5) - std::chrono::steady_clock::now());
    const long after5 = TreePssKb();
    sampling = false;
    sampler.join();
    report << script << "\n  " << ok << "/4 completed" << (failure.empty() ? "" : "; failed: " + failure)
           << "\n  tree PSS: idle " << idle / 1024 << " MB, peak " << peak.load() / 1024 << " MB, after 1 s "
           << after1 / 1024 << " MB, after 5 s " << after5 / 1024 << " MB (this process " << PssKb(getpid()) / 1024
           << " MB, " << service::flow::ScriptHelperPids().size() << " helpers)\n";
  }
  return rc;
}

// The first evaluation with no helper running (as after a quiet period, or
// in a worker that never ran a script) against the next ones, five times:
// wall times in ms of the Lodash-and-moment expression.
int FirstAfterIdle(std::ostream& report, const std::string& executable) {
  service::flow::UseScriptHelpers(executable);
  const std::string wrapper = "function handler(c) { return " + std::string(kExprs[3]) + " }";
  for (int round = 0; round < 5; ++round) {
    service::flow::StopScriptHelpers();
    auto t0 = std::chrono::steady_clock::now();
    if (!DoScript(wrapper, {Args()})) return 1;
    auto t1 = std::chrono::steady_clock::now();
    double warm = 1e9;
    for (int i = 0; i < 5; ++i) {
      auto w0 = std::chrono::steady_clock::now();
      if (!DoScript(wrapper, {Args()})) return 1;
      warm = std::min(warm, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
    }
    report << "first evaluation with no helper " << std::chrono::duration<double, std::milli>(t1 - t0).count()
           << " ms, warm (best of 5) " << warm << " ms\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int report_fd = dup(STDOUT_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  __gnu_cxx::stdio_filebuf<char> report_buf(report_fd, std::ios::out);
  std::ostream report(&report_buf);

  if (argc == 3 && std::string(argv[1]) == "--rss_workload") {
    int rc = RssWorkload(report, std::stod(argv[2]));
    report.flush();
    return rc;
  }
  if (argc == 4 && std::string(argv[1]) == "--helper_overhead") {
    int rc = HelperOverhead(report, argv[2], std::stod(argv[3]));
    report.flush();
    return rc;
  }
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--result_memory") {
    int rc = ResultMemory(report, argv[2], argc == 4 && std::string(argv[3]) == "trim");
    report.flush();
    return rc;
  }
  if (argc == 3 && std::string(argv[1]) == "--first_after_idle") {
    int rc = FirstAfterIdle(report, argv[2]);
    report.flush();
    return rc;
  }
  if (argc == 2 && std::string(argv[1]) == "--memory_bombs") {
    int rc = MemoryBombs(report);
    report.flush();
    return rc;
  }
  bool as_json = false;
  for (int i = 1; i < argc; ++i) as_json |= std::string(argv[i]) == "--benchmark_format=json";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter console;
  console.SetOutputStream(&report);
  console.SetErrorStream(&std::cerr);
  benchmark::JSONReporter json_reporter;
  json_reporter.SetOutputStream(&report);
  json_reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(as_json ? static_cast<benchmark::BenchmarkReporter*>(&json_reporter)
                                            : static_cast<benchmark::BenchmarkReporter*>(&console));
  benchmark::Shutdown();

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  if (!as_json) report << "peak RSS: " << ru.ru_maxrss / 1024 << " MB\n";
  else std::cerr << "peak RSS: " << ru.ru_maxrss / 1024 << " MB\n";
  report.flush();
  auto s = service::flow::ShutdownScriptEngine();
  return s ? 0 : 1;
}
