/*
 * Appends log records to a file named after the local time, and moves to another file on a new
 * period or when the size limit is reached. Write builds the period's name and, if needed, calls
 * Switch, which opens the new file before closing the old one and runs Rotate for the link and the
 * list of old files. All of that happens under mu_. Deletions go to a thread that shares only the
 * sweep state, under sweep_mu_; where both locks are held, mu_ is taken first.
 */
#include "service/init/logger/rotate.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service::init_logger {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// E and O are absent because they are prefixes to a further letter, which the one-letter format
// built in Format could not carry.
constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjklmMnprRStTuUVwWxXyYzZ%";

locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

std::string Strerror(int err) { return std::strerror(err); }

// The directory part of a path: "logs/app.log" -> "logs", "app.log" -> ".",
// "/app.log" -> "/".
std::string DirOf(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates dir and its missing parents with permission bits 0755.
errors::Status MkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/" || IsDir(dir)) return {};
  std::string parent = DirOf(dir);
  if (parent != dir) {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have made it since the check, or a slash is doubled: for "a//b.log" the
    // directory is "a/", and the parent step has just made "a".
    if (err == EEXIST && IsDir(dir)) return {};
    if (err == EEXIST) err = ENOTDIR;
    return std::unexpected(errors::Errorf("failed to create directory {}: {}", dir, Strerror(err)));
  }
  return {};
}

// A write may take only part of the data, so the rest is sent again; written counts each part,
// even when a later one fails.
errors::Status WriteAll(int fd, std::string_view data, const std::string& name, int64_t& written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::Errorf("write {}: {}", name, Strerror(errno)));
    }
    written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Negative durations count as 0.
seconds ClampNonNegative(seconds s) { return s.count() < 0 ? seconds(0) : s; }

}  // namespace

// TimePattern -----------------------------------------------------------------

errors::Result<TimePattern> TimePattern::Compile(std::string_view pattern) {
  TimePattern p;
  std::string literal;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%') {
      literal += c;
      continue;
    }
    if (i + 1 >= pattern.size()) {
      return errors::Failf("invalid strftime pattern: a lone % at the end");
    }
    char conv = pattern[++i];
    if (kConversions.find(conv) == std::string_view::npos) {
      return errors::Failf("invalid strftime pattern: unknown time format specification: %{}", conv);
    }
    if (!literal.empty()) {
      p.segments_.push_back(Segment{std::move(literal), 0});
      literal.clear();
    }
    p.segments_.push_back(Segment{{}, conv});
  }
  if (!literal.empty()) p.segments_.push_back(Segment{std::move(literal), 0});
  return p;
}

std::string TimePattern::Format(const std::tm& tm) const {
  std::string out;
  char buf[128];
  for (const auto& s : segments_) {
    if (s.conv == 0) {
      out += s.literal;
      continue;
    }
    const char f[3] = {'%', s.conv, '\0'};
    size_t n = strftime_l(buf, sizeof buf, f, &tm, CLocale());
    out.append(buf, n);
  }
  return out;
}

// RotatingWriter --------------------------------------------------------------

errors::Result<std::shared_ptr<RotatingWriter>> RotatingWriter::New(std::string_view pattern, RotateOptions opts) {
  if (opts.max_age.count() > 0 && opts.rotation_count > 0) {
    return errors::Failf("options MaxAge and RotationCount cannot be both set");
  }
  auto p = TimePattern::Compile(pattern);
  if (!p) return std::unexpected(p.error());
  return std::shared_ptr<RotatingWriter>(new RotatingWriter(std::move(*p), std::move(opts)));
}

RotatingWriter::RotatingWriter(TimePattern pattern, RotateOptions opts)
    : pattern_(std::move(pattern)), opts_(std::move(opts)) {
  max_age_ = ClampNonNegative(opts_.max_age);
  rotation_time_ = ClampNonNegative(opts_.rotation_time);
  rotation_size_ = std::max<int64_t>(opts_.rotation_size, 0);
  // Tested after clamping, so a negative age without a count also gets the seven days, and either
  // the age or the count rule is in force.
  if (max_age_.count() == 0 && opts_.rotation_count == 0) max_age_ = std::chrono::hours(24 * 7);
  if (!opts_.error_out) opts_.error_out = logger::StderrSink();
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(sweep_mu_);
    // Dropping the waiting list lets the thread stop after the files in hand; it must be joined
    // before the members it uses are destroyed.
    sweep_pending_.reset();
  }
  if (sweeper_.joinable()) sweeper_.join();
  if (fd_ >= 0) ::close(fd_);
}

system_clock::time_point RotatingWriter::Now() const { return opts_.clock ? opts_.clock() : system_clock::now(); }

std::string RotatingWriter::BaseName(system_clock::time_point now) {
  std::time_t t = system_clock::to_time_t(now);
  // The name is formatted once for records in the same second. The cache has no lock of its own
  // and relies on Write holding mu_.
  if (t == name_sec_) return name_cache_;
  std::tm local{};
  localtime_r(&t, &local);
  // The wall-clock reading as if it were UTC, so periods start at whole local
  // hours and days.
  std::tm tmp = local;
  std::time_t wall = timegm(&tmp);
  int64_t period = rotation_time_.count();
  if (period > 0) {
    // With a period of 3600 s, 14:37:20 leaves 2240 and becomes 14:00:00. Before the epoch % gives
    // a negative remainder: -10 with a period of 60 leaves -10, raised to 50, so the result is
    // -60.
    int64_t rem = static_cast<int64_t>(wall) % period;
    if (rem < 0) rem += period;
    wall -= static_cast<std::time_t>(rem);
  }
  std::tm base{};
  gmtime_r(&wall, &base);
  // gmtime_r filled in UTC; the local zone is put back so that %z and %Z show it.
  base.tm_isdst = local.tm_isdst;
  base.tm_gmtoff = local.tm_gmtoff;
  base.tm_zone = local.tm_zone;
  name_cache_ = pattern_.Format(base);
  name_sec_ = t;
  return name_cache_;
}

errors::Status RotatingWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  std::string base = BaseName(Now());
  // cur_base_ has no generation, so name.2 still matches its period. When Switch fails the record
  // is not written, and the old file and state stay for the next call.
  if (fd_ < 0 || base != cur_base_) {
    if (auto s = Switch(base, base, 0); !s) return s;
  } else if (rotation_size_ > 0 && size_ >= rotation_size_) {
    // The size is tested before writing, so the last record may pass the limit: at limit 100 and
    // size 99, a 50-byte record gives 149, and the next one opens a new generation. Names already
    // on disk are stepped over.
    int gen = generation_ + 1;
    std::string name = fmt::format("{}.{}", base, gen);
    while (Exists(name)) name = fmt::format("{}.{}", base, ++gen);
    if (auto s = Switch(name, base, gen); !s) return s;
  }
  return WriteAll(fd_, record, cur_name_, size_);
}

errors::Status RotatingWriter::Switch(const std::string& name, const std::string& base, int generation) {
  if (auto s = MkdirAll(DirOf(name)); !s) return s;
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Failf("failed to open file {}: {}", name, Strerror(errno));
  struct stat st{};
  // An existing file is continued, so its bytes count towards the limit.
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  // A failed rotation is only reported: the new file is open, and the record still goes to it.
  if (auto s = Rotate(name); !s) ReportRotateError(s.error());
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  cur_name_ = name;
  cur_base_ = base;
  generation_ = generation;
  size_ = size;
  return {};
}

errors::Status RotatingWriter::Rotate(const std::string& name) {
  std::string lock_name = name + "_lock";
  // O_EXCL makes the open fail when the marker exists, so one process at a time does the link and
  // sweep for this file.
  int lfd = ::open(lock_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (lfd < 0) {
    // Someone else is rotating to this file.
    if (errno == EEXIST) return {};
    return errors::Failf("failed to create lock file {}: {}", lock_name, Strerror(errno));
  }
  ::close(lfd);
  struct Unlock {
    const std::string& path;
    ~Unlock() { ::unlink(path.c_str()); }
  } unlock{lock_name};

  const std::string& link = opts_.link_name;
  // The sweep finds its files by the link's name, so without one both are skipped.
  if (link.empty()) return {};

  std::string tmp = name + "_symlink";
  std::string dest = name;
  std::string link_dir = DirOf(link);
  // A relative target is resolved from the link's directory. For link "logs/app.log" and name
  // "logs/app.log.1" it must be "app.log.1"; the full name would lead to "logs/logs/app.log.1".
  if (link.find(DirOf(name)) != std::string::npos) {
    auto rel = std::filesystem::path(name).lexically_relative(link_dir);
    if (!rel.empty()) dest = rel.string();
  }
  // The link is made under a temporary name and then renamed over the old one in one step, so
  // readers never find it absent during the change.
  if (::symlink(dest.c_str(), tmp.c_str()) != 0) {
    return errors::Failf("failed to create new symlink: {}", Strerror(errno));
  }
  if (auto s = MkdirAll(link_dir); !s) {
    ::unlink(tmp.c_str());
    return errors::Failf("failed to create new symlink: {}", s.error().message());
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errors::Failf("failed to create new symlink: rename {} to {}: {}", tmp, link, Strerror(err));
  }

  if (auto files = SweepList(name); !files.empty()) ScheduleSweep(std::move(files));
  return {};
}

std::vector<std::string> RotatingWriter::SweepList(const std::string& in_use) {
  const std::string& link = opts_.link_name;
  // For link "logs/app.log" this searches "logs" for names beginning "app.log."; the final dot
  // leaves out the link itself.
  std::string dir = DirOf(link);
  size_t slash = link.rfind('/');
  std::string head = slash == std::string::npos ? std::string() : link.substr(0, slash + 1);
  std::string prefix = (slash == std::string::npos ? link : link.substr(slash + 1)) + ".";
  auto cutoff = Now() - max_age_;
  uint64_t count = opts_.rotation_count;

  std::vector<std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (!n.starts_with(prefix) || n.ends_with("_lock") || n.ends_with("_symlink")) continue;
    std::string path = head + std::string(n);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (max_age_.count() > 0) {
      auto mtime = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
          seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime > cutoff) continue;
    }
    if (count > 0) {
      struct stat lst{};
      if (::lstat(path.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) continue;
    }
    files.push_back(std::move(path));
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  if (count > 0) {
    // The new file is already on disk and counts too. With 10 files and a count of 7, the first 3
    // in name order are listed.
    if (files.size() <= count) return {};
    files.resize(files.size() - count);
  }
  // Name order is not age order once generations reach two digits (.10 sorts
  // before .9), and a file reopened from an earlier run may be older than the
  // maximum age: the file just opened is never deleted.
  std::erase(files, in_use);
  return files;
}

void RotatingWriter::ScheduleSweep(std::vector<std::string> files) {
  std::unique_lock lock(sweep_mu_);
  // A newer list supersedes one still waiting: it was made later and holds
  // every old file that still exists.
  sweep_pending_ = std::move(files);
  if (sweeping_) return;
  // The thread clears sweeping_ in its last hold of sweep_mu_, so joining under that lock cannot
  // deadlock. Assigning over a joinable thread would end the process.
  if (sweeper_.joinable()) sweeper_.join();  // finished its loop already
  sweeping_ = true;
  try {
    sweeper_ = std::thread(&RotatingWriter::SweepLoop, this);
  } catch (const std::system_error&) {
    // No thread to be had: delete right here.
    sweeping_ = false;
    auto list = std::move(*sweep_pending_);
    sweep_pending_.reset();
    lock.unlock();
    for (const auto& f : list) std::remove(f.c_str());
    sweep_cv_.notify_all();
  }
}

void RotatingWriter::SweepLoop() {
  for (;;) {
    std::vector<std::string> files;
    {
      std::lock_guard lock(sweep_mu_);
      if (!sweep_pending_) {
        // Cleared under the same lock that found nothing waiting: a list added later sees false
        // and starts a new thread, so none is left behind.
        sweeping_ = false;
        sweep_cv_.notify_all();
        return;
      }
      files = std::move(*sweep_pending_);
      sweep_pending_.reset();
    }
    // No lock is held here, so writers do not wait for the deletions. A failed removal is ignored;
    // a later switch can list the file again.
    for (const auto& f : files) std::remove(f.c_str());
  }
}

void RotatingWriter::WaitSweep() {
  std::unique_lock lock(sweep_mu_);
  sweep_cv_.wait(lock, [&] { return !sweeping_ && !sweep_pending_; });
}

std::string RotatingWriter::CurrentFileName() const {
  std::lock_guard lock(mu_);
  return cur_name_;
}

// Runs with mu_ held, so error_out must not lead back to this writer, whose Write would block on
// mu_.
void RotatingWriter::ReportRotateError(const errors::Error& e) {
  std::string line = "failed to rotate: " + e.message() + "\n";
  (void)opts_.error_out->Write(line);
}

}  // namespace service::init_logger
