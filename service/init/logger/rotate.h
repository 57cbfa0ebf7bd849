// The rotating log-file writer behind the output "file".
//
// File names come from a time pattern (OutputFile + ".%Y%m%d%H%M"): the local
// wall-clock time of each write, truncated to a whole multiple of the rotation
// time, picks the file. Within one period a new generation (name.1, name.2,
// ...) begins when the current file has reached the rotation size. At every
// switch a link named OutputFile is pointed at the new file and old files are
// swept by age or by count; the deleting runs on one background thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace service::init_logger {

// A compiled time pattern: literal text and conversions.
class TimePattern {
 public:
  // Fails with a text beginning "invalid strftime pattern" for an unknown
  // conversion or a lone % at the end.
  static errors::Result<TimePattern> Compile(std::string_view pattern);
  // The pattern applied to a broken-down time.
  std::string Format(const std::tm& tm) const;

 private:
  struct Segment {
    std::string literal;  // used when conv == 0
    char conv = 0;
  };
  std::vector<Segment> segments_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RotateOptions {
  std::string link_name;                    // path of the link to the current file; empty = none
  int64_t rotation_size = 0;                // bytes; 0 = no size limit
  uint64_t rotation_count = 0;              // files kept; 0 = keep by age
  std::chrono::seconds max_age{0};          // 0 with rotation_count 0 = 7 days
  std::chrono::seconds rotation_time{0};    // length of one period; 0 = no truncation
  Clock clock;                              // null = the system clock
  std::shared_ptr<logger::Sink> error_out;  // where rotation failures go; null = stderr
};

class RotatingWriter : public logger::Sink {
 public:
  // Checks the options and compiles the pattern; opens no file.
  static errors::Result<std::shared_ptr<RotatingWriter>> New(std::string_view pattern, RotateOptions opts);
  ~RotatingWriter() override;

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes one record to the file of the current period, switching files
  // first when the period or the size says so.
  errors::Status Write(std::string_view record) override;

  // The path of the file in use; empty before the first write.
  std::string CurrentFileName() const;
  // Blocks until no sweep is running or pending.
  void WaitSweep();
  // The effective maximum age (after the 7-day default).
  std::chrono::seconds max_age() const { return max_age_; }

 private:
  RotatingWriter(TimePattern pattern, RotateOptions opts);

  std::chrono::system_clock::time_point Now() const;
  // File name (without generation) for a time.
  std::string BaseName(std::chrono::system_clock::time_point now);
  // Opens name as the current file; rotates. Caller holds mu_.
  errors::Status Switch(const std::string& name, const std::string& base, int generation);
  // Marker, link and sweep for a file just opened. Fails with the cause when
  // the rotation stopped early; another process rotating to the same file is
  // not a failure.
  errors::Status Rotate(const std::string& name);
  // Old files to delete, by the age or count rule, never in_use.
  std::vector<std::string> SweepList(const std::string& in_use);
  void ScheduleSweep(std::vector<std::string> files);
  void SweepLoop();
  void ReportRotateError(const errors::Error& e);

  TimePattern pattern_;
  RotateOptions opts_;
  std::chrono::seconds max_age_{0};
  std::chrono::seconds rotation_time_{0};
  int64_t rotation_size_ = 0;

  mutable std::mutex mu_;  // guards everything below up to the sweep state
  int fd_ = -1;
  std::string cur_name_;   // file in use (with generation suffix)
  std::string cur_base_;   // its name without the generation
  int generation_ = 0;
  int64_t size_ = 0;       // bytes in the current file
  std::time_t name_sec_ = -1;  // second for which name_cache_ was made
  std::string name_cache_;

  std::mutex sweep_mu_;  // guards the sweep state below
  std::condition_variable sweep_cv_;
  std::optional<std::vector<std::string>> sweep_pending_;
  bool sweeping_ = false;
  std::thread sweeper_;
};

}  // namespace service::init_logger
