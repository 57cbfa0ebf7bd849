// Marshal/Unmarshal of a typical 10 KB variables document through our codec,
// next to plain nlohmann::json dump()/parse() of the same document.
#include <benchmark/benchmark.h>

#include "service/util/json/json.h"

namespace {

std::string VariablesDocument() {
  using service::json::Value;
  // Fixed contents with no randomness, so each run measures the same bytes. The 85 readings of
  // roughly 120 bytes each make up nearly the whole 10 KB.
  Value doc = Value::object();
  doc["#project"] = "project-0001";
  doc["#$device"] = {{"id", "dev-42"}, {"_tableName", "node"}};
  doc["order"] = {{"id", 123456789012LL}, {"amount", 1999.95}, {"note", "<b>rush & fragile</b>"}};
  for (int i = 0; i < 85; ++i) {
    Value item = Value::object();
    item["name"] = "sensor-" + std::to_string(i);
    // Steps of 0.25 are exact in binary, so the numbers print short: i = 2 gives 21.0, i = 84
    // gives 41.5.
    item["temp"] = 20.5 + i * 0.25;
    item["count"] = i * 17;
    item["ok"] = (i % 3) != 0;
    item["tags"] = Value::array({"a", "b", "温度"});
    item["meta"] = {{"unit", "°C"}, {"ts", 1700000000000LL + i}};
    // The first push_back finds a null under "readings" and turns it into an array, so no empty
    // array has to be set up first.
    doc["readings"].push_back(item);
  }
  return doc.dump();
}

const std::string& Doc() {
  // Built once, on first use, and shared by all four benchmarks.
  static const std::string d = VariablesDocument();
  return d;
}

void BM_OurUnmarshal(benchmark::State& st) {
  for (auto _ : st) {
    auto v = service::json::Parse(Doc());
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Doc().size()));
}
void BM_NlohmannParse(benchmark::State& st) {
  for (auto _ : st) {
    auto v = nlohmann::json::parse(Doc());
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Doc().size()));
}
void BM_OurMarshal(benchmark::State& st) {
  // Parsed before the timed loop, so only the serialising is measured.
  auto v = nlohmann::json::parse(Doc());
  for (auto _ : st) {
    auto s = service::json::Marshal(v);
    benchmark::DoNotOptimize(s);
  }
  // The rate is based on the input document's size, not on s.size(), which keeps it comparable
  // with the other three benchmarks.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Doc().size()));
}
void BM_NlohmannDump(benchmark::State& st) {
  auto v = nlohmann::json::parse(Doc());
  for (auto _ : st) {
    auto s = v.dump();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Doc().size()));
}

BENCHMARK(BM_OurUnmarshal);
BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_OurMarshal);
BENCHMARK(BM_NlohmannDump);

}  // namespace

BENCHMARK_MAIN();
