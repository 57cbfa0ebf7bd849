// Cost of reading a configuration: parsing each format into the key tree,
// the environment pass, decoding into the record, and printing it.
#include <benchmark/benchmark.h>

#include "internal/app/config/loader.h"

namespace {

// The three texts hold the same settings, so their timings differ by format alone. Change a value
// in all of them together. Addrs is one comma-separated string, not a list.
const char* kJson = R"({"RunMode": "release", "PrintConfig": true, "FlowTypeName": "deleteProperty",
 "Log": {"Level": 4, "Format": "json", "Output": "file", "OutputFile": "/var/log/ostrel/app.log",
         "MaxAge": 10080, "RotationTime": 1440, "RotationSize": 0, "HookLevels": ["error", "warn"]},
 "Zeebe": {"GatewayAddress": "127.0.0.1:26500", "UsePlaintextConnection": true},
 "Redis": {"Type": "cluster", "Addrs": "127.0.0.1:7000,127.0.0.1:7001,127.0.0.1:7002", "Password": "pw",
           "PoolSize": 10},
 "API": {"Schema": "http", "Host": "", "Timeout": 60}})";

// Indentation carries the nesting here, so these lines must stay at their columns whatever the
// code around them does.
const char* kYaml = R"(RunMode: release
PrintConfig: true
FlowTypeName: deleteProperty
Log:
  Level: 4
  Format: json
  Output: file
  OutputFile: /var/log/ostrel/app.log
  MaxAge: 10080
  RotationTime: 1440
  RotationSize: 0
  HookLevels: [error, warn]
Zeebe:
  GatewayAddress: 127.0.0.1:26500
  UsePlaintextConnection: true
Redis:
  Type: cluster
  Addrs: 127.0.0.1:7000,127.0.0.1:7001,127.0.0.1:7002
  Password: pw
  PoolSize: 10
API:
  Schema: http
  Host: ""
  Timeout: 60
)";

// The top-level keys must come before [Log]: in TOML, a key after a table header belongs to that
// table.
const char* kToml = R"(RunMode = "release"
PrintConfig = true
FlowTypeName = "deleteProperty"
[Log]
Level = 4
Format = "json"
Output = "file"
OutputFile = "/var/log/ostrel/app.log"
MaxAge = 10080
RotationTime = 1440
RotationSize = 0
HookLevels = ["error", "warn"]
[Zeebe]
GatewayAddress = "127.0.0.1:26500"
UsePlaintextConnection = true
[Redis]
Type = "cluster"
Addrs = "127.0.0.1:7000,127.0.0.1:7001,127.0.0.1:7002"
Password = "pw"
PoolSize = 10
[API]
Schema = "http"
Host = ""
Timeout = 60
)";

// Each iteration starts from the text with a new tree and a new record, so nothing carries over
// from the one before.
void BM_ParseDecode(benchmark::State& state, const char* text, const char* format) {
  for (auto _ : state) {
    auto tree = app::config::ParseTree(text, format);
    if (!tree) {
      state.SkipWithError(tree.error().message().c_str());
      // SkipWithError doesn't leave the loop by itself; the break keeps the failed tree from being
      // dereferenced below.
      break;
    }
    // Runs between parsing and decoding, so what it changes in the tree reaches the record.
    app::config::ApplyEnvironment(*tree);
    app::config::Config c;
    auto s = app::config::Decode(*tree, c);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK_CAPTURE(BM_ParseDecode, json, kJson, "json");
BENCHMARK_CAPTURE(BM_ParseDecode, yaml, kYaml, "yaml");
BENCHMARK_CAPTURE(BM_ParseDecode, toml, kToml, "toml");

// Parsing and decoding happen once before the loop and aren't timed. The environment pass is left
// out, so the record comes from kJson without it.
void BM_Render(benchmark::State& state) {
  auto tree = app::config::ParseTree(kJson, "json");
  app::config::Config c;
  // The tree is tested first, so a failed parse is never dereferenced.
  if (!tree || !app::config::Decode(*tree, c)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    std::string out = app::config::Render(c);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
