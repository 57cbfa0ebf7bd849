/*
 * Turns the Log section into calls on the process-wide logger: level and format first, then a sink
 * chosen by output name, with minute settings converted to saturated seconds for the rotating
 * writer.
 */
#include "service/init/logger/logger.h"

#include <chrono>
#include <limits>

#include "service/init/logger/rotate.h"
#include "service/logger/logger.h"

namespace service::init_logger {
namespace {

// Minutes to seconds, saturating at the limits of the type.
std::chrono::seconds Minutes(int64_t m) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 60;
  if (m > kMax) m = kMax;
  if (m < -kMax) m = -kMax;
  return std::chrono::seconds(m * 60);
}

}  // namespace

errors::Result<std::function<void()>> NewLogger(const service::config::Log& c) {
  logger::SetLevel(c.Level);
  logger::SetFormatter(c.Format);
  // An output name matching no branch, or "file" without a path, leaves the current sink in place.
  if (c.Output == "file") {
    if (!c.OutputFile.empty()) {
      RotateOptions opts;
      opts.link_name = c.OutputFile;
      opts.rotation_size = c.RotationSize;
      opts.rotation_count = c.RotationCount;
      opts.max_age = Minutes(c.MaxAge);
      opts.rotation_time = Minutes(c.RotationTime);
      auto w = RotatingWriter::New(c.OutputFile + ".%Y%m%d%H%M", std::move(opts));
      // Level and format have already changed when this fails; only the sink stays as it was.
      if (!w) return std::unexpected(w.error());
      logger::SetOutput(std::move(*w));
    }
  } else if (c.Output == "stderr") {
    logger::SetOutput(logger::StderrSink());
  } else if (c.Output == "stdout") {
    logger::SetOutput(logger::StdoutSink());
  }
  return std::function<void()>([] {});
}

}  // namespace service::init_logger
