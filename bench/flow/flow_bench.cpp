// Variable lookup and template conversion speed.
//
//   ./build/bench/flow/flow_bench
//
// BM_PathLookups: 1,000 plain path lookups in a variables document of about
// 10 KB (items/s = lookups per second). BM_ConvertVariable: one configuration
// of 50 variable templates, no scripts (time per conversion, including the
// copy of the configuration that the conversion consumes; BM_CopyConfig is
// that copy alone). BM_ManyTemplates/N: one configuration string holding N
// distinct variable templates (half ${...}, half {{...}}), each a different
// variable of the document (time per conversion; the target is 40,000 in
// under 0.5 s: resolution is linear in the size of the text).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/api/client.h"
#include "service/flow/template.h"
#include "service/flow/variable.h"

namespace {

using service::json::Value;

// About 10 KB: 70 devices with nested readings and lists, plus scalars.
Value MakeVariables() {
  Value v = Value::object();
  v["#project"] = "p1";
  for (int i = 0; i < 70; ++i) {
    std::string n = std::to_string(i);
    v["dev" + n] = {{"id", "device-" + n},
                    {"name", "pump station " + n},
                    {"reading", {{"temp", 20.5 + i}, {"pressure", 101325 + i}, {"ok", i % 2 == 0}}},
                    {"tags", {"north", "line-" + n, i}}};
    v["count" + n] = i;
  }
  return v;
}

std::vector<std::string> MakePaths() {
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i % 70);
    switch (i % 5) {
      case 0: paths.push_back("dev" + n + ".name"); break;
      case 1: paths.push_back("dev" + n + ".reading.temp"); break;
      case 2: paths.push_back("dev" + n + ".tags.1"); break;
      case 3: paths.push_back("count" + n); break;
      default: paths.push_back("#project"); break;
    }
  }
  return paths;
}

service::api::Client& Client() {
  // Plain lookups never reach the platform; the client is only passed along.
  static auto client = service::api::NewClient(nullptr, service::api::Config{});
  return *client;
}

void BM_PathLookups(benchmark::State& state) {
  auto vars = service::flow::Variables::FromValue(MakeVariables());
  if (!vars) {
    state.SkipWithError("document");
    return;
  }
  state.counters["doc_bytes"] = static_cast<double>(vars->text().size());
  auto paths = MakePaths();
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto v = service::flow::GetVariableVal(Client(), p, *vars);
      if (!v) {
        state.SkipWithError("lookup failed");
        return;
      }
      benchmark::DoNotOptimize(v->raw().data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_PathLookups);

void BM_ParseVariables(benchmark::State& state) {
  auto text = service::json::Marshal(MakeVariables());
  for (auto _ : state) {
    // As a job does: decoded, then written again with its index.
    auto value = service::json::Parse(*text);
    auto doc = service::flow::Variables::FromValue(*value);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}
BENCHMARK(BM_ParseVariables);

// 50 variable templates: whole-string ones (kind kept) and embedded ones.
Value MakeConfig() {
  Value c = Value::object();
  Value list = Value::array();
  for (int i = 0; i < 50; ++i) {
    std::string n = std::to_string(i % 70);
    switch (i % 4) {
      case 0: c["whole" + std::to_string(i)] = "${dev" + n + ".reading.temp}"; break;
      case 1: c["text" + std::to_string(i)] = "station {{dev" + n + ".name}} is up"; break;
      case 2: list.push_back("${dev" + n + ".tags.1}"); break;
      default: c["n" + std::to_string(i)] = {{"@#$in", "${count" + n + "}"}}; break;
    }
  }
  c["list"] = std::move(list);
  c["fixed"] = {1, 2, true, nullptr};
  return c;
}

void BM_ConvertVariable(benchmark::State& state) {
  auto vars = service::flow::Variables::FromValue(MakeVariables());
  Value config = MakeConfig();
  for (auto _ : state) {
    auto out = service::flow::ConvertVariable(Client(), *vars, config);
    if (!out) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ConvertVariable)->Unit(benchmark::kMicrosecond);

void BM_CopyConfig(benchmark::State& state) {
  Value config = MakeConfig();
  for (auto _ : state) {
    Value copy = config;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyConfig)->Unit(benchmark::kMicrosecond);

void BM_ManyTemplates(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Value vars = Value::object();
  vars["#project"] = "p1";
  std::string text;
  for (int i = 0; i < n; ++i) {
    std::string name = "v" + std::to_string(i);
    vars[name] = i;
    text += i % 2 == 0 ? "${" + name + "}," : "{{" + name + "}},";
  }
  auto doc = service::flow::Variables::FromValue(vars);
  if (!doc) {
    state.SkipWithError("document");
    return;
  }
  Value config = Value::object();
  config["all"] = text;
  for (auto _ : state) {
    auto out = service::flow::ConvertVariable(Client(), *doc, config);
    if (!out) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ManyTemplates)->Arg(5000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
