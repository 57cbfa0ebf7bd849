// Throughput of the process-wide logger writing to a rotating log file, and
// the cost of a record below the level.
//
//   ./build/bench/logger/logger_bench
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "service/init/logger/rotate.h"
#include "service/logger/logger.h"

namespace logger = service::logger;
namespace il = service::init_logger;

namespace {

// A rotating writer in a fresh folder under /tmp, removed afterwards.
class FileOutput {
 public:
  FileOutput() {
    char path[] = "/tmp/ostrel-logger-bench-XXXXXX";
    dir_ = ::mkdtemp(path);
    il::RotateOptions o;
    o.link_name = dir_ + "/app.log";
    o.rotation_time = std::chrono::minutes(60);
    writer_ = *il::RotatingWriter::New(o.link_name + ".%Y%m%d%H%M", o);
    logger::SetOutput(writer_);
  }
  ~FileOutput() {
    logger::SetOutput(logger::StderrSink());
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
  std::shared_ptr<il::RotatingWriter> writer_;
};

void RecordsToFile(benchmark::State& state, const char* format) {
  FileOutput out;
  logger::SetLevel(logger::kInfo);
  logger::SetFormatter(format);
  logger::SetVersion("3.0.6");
  auto entry = logger::WithContext(logger::NewTagContext(logger::Background(), "__main__"));
  int64_t i = 0;
  for (auto _ : state) {
    entry.Infof("job {} completed", ++i);
  }
  state.SetItemsProcessed(state.iterations());
  logger::SetFormatter("text");
}

void BM_TextRecordsToFile(benchmark::State& state) { RecordsToFile(state, "text"); }
void BM_JSONRecordsToFile(benchmark::State& state) { RecordsToFile(state, "json"); }

// The same text records into a sink that drops them: the cost of the
// logger itself without the file system.
class Discard : public logger::Sink {
 public:
  service::errors::Status Write(std::string_view) override { return {}; }
};

void BM_TextRecordsDiscarded(benchmark::State& state) {
  logger::SetOutput(std::make_shared<Discard>());
  logger::SetLevel(logger::kInfo);
  logger::SetVersion("3.0.6");
  auto entry = logger::WithContext(logger::NewTagContext(logger::Background(), "__main__"));
  int64_t i = 0;
  for (auto _ : state) {
    entry.Infof("job {} completed", ++i);
  }
  state.SetItemsProcessed(state.iterations());
  logger::SetOutput(logger::StderrSink());
}

void BM_FilteredDebugf(benchmark::State& state) {
  logger::SetLevel(logger::kInfo);
  int64_t i = 0;
  for (auto _ : state) {
    logger::Debugf("job {} variables {}", ++i, "x");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// One write(2) of a record-sized line to a file, with no logger at all: the
// floor under the two file benchmarks above, since every record is one write.
void BM_PlainWriteFloor(benchmark::State& state) {
  char path[] = "/tmp/ostrel-logger-bench-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  const std::string line = std::string(90, 'x') + "\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TextRecordsToFile);
BENCHMARK(BM_JSONRecordsToFile);
BENCHMARK(BM_TextRecordsDiscarded);
BENCHMARK(BM_FilteredDebugf);
BENCHMARK(BM_PlainWriteFloor);

}  // namespace

BENCHMARK_MAIN();
