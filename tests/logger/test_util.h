// Helpers shared by the logger tests: a sink that keeps records, a capture of
// a standard stream, a temporary folder and file helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/logger/logger.h"

namespace ostrel_test {

// Keeps every record it is given, one Write call per entry.
class MemorySink : public service::logger::Sink {
 public:
  service::errors::Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
    return {};
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// Redirects a file descriptor (1 or 2) into a temporary file until Take() or
// destruction.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/ostrel-capture-XXXXXX";
    tmp_ = ::mkstemp(path);
    path_ = path;
    saved_ = ::dup(fd_);
    ::dup2(tmp_, fd_);
  }
  ~CaptureFd() {
    Restore();
    ::unlink(path_.c_str());
  }
  // Stops capturing and returns what was written.
  std::string Take() {
    Restore();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(tmp_);
    saved_ = -1;
  }
  int fd_;
  int tmp_ = -1;
  int saved_ = -1;
  std::string path_;
};

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/ostrel-logger-XXXXXX";
    path_ = ::mkdtemp(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Names of the entries of a folder, sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A local wall-clock time.
inline std::chrono::system_clock::time_point LocalTime(int y, int mon, int d, int h, int min, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  timespec ts[2];
  auto secs = std::chrono::system_clock::to_time_t(t);
  ts[0].tv_sec = ts[1].tv_sec = secs;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Puts the process-wide logger back to its start-up settings.
inline void ResetLogger() {
  service::logger::SetLevel(service::logger::kInfo);
  service::logger::SetFormatter("text");
  service::logger::SetOutput(service::logger::StderrSink());
  service::logger::SetVersion("");
}

}  // namespace ostrel_test
