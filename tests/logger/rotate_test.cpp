/*
 * Drives the rotating log writer and the logger setup built on it through real files in temporary
 * folders. Most writer tests pin time with ManualClock, build a writer with MakeWriter, write
 * records, then compare file contents, the link target and the folder listing. Old files are
 * removed in the background, so tests that look at a sweep's result call WaitSweep first. The
 * logger is process-wide state, which is why tests that redirect it also call ResetLogger. The
 * last test writes from several threads and checks that the rotated files together hold every
 * record exactly once.
 */
#include "service/init/logger/rotate.h"

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/logger/logger.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "tests/logger/test_util.h"

namespace logger = service::logger;
namespace il = service::init_logger;
using namespace std::chrono_literals;
using ostrel_test::CaptureFd;
using ostrel_test::List;
using ostrel_test::LocalTime;
using ostrel_test::MemorySink;
using ostrel_test::ReadFile;
using ostrel_test::SetMtime;
using ostrel_test::TempDir;
using ostrel_test::WriteFile;
using std::chrono::system_clock;

namespace {

// A clock the test moves by hand.
class ManualClock {
 public:
  // Keeps the time as a raw tick count, because a plain integer fits in an atomic; Now() rebuilds
  // the time point from it.
  explicit ManualClock(system_clock::time_point t) : rep_(t.time_since_epoch().count()) {}
  void Set(system_clock::time_point t) { rep_.store(t.time_since_epoch().count()); }
  system_clock::time_point Now() const { return system_clock::time_point(system_clock::duration(rep_.load())); }
  // The returned function holds a pointer to this object, so the clock must outlive every writer
  // that was given it. The tests get this by declaring the clock before the options and the
  // writer.
  il::Clock Fn() {
    return [this] { return Now(); };
  }

 private:
  // Atomic so that Set() on the test thread does not race with a Now() call made from another
  // thread.
  std::atomic<system_clock::rep> rep_;
};

// Appends a pattern down to the minute, so names come out like app.log.202112011000. When the
// options are rejected it records a failure and returns null, which callers must check with
// ASSERT_TRUE before they use the writer.
std::shared_ptr<il::RotatingWriter> MakeWriter(const std::string& base, il::RotateOptions opts) {
  auto w = il::RotatingWriter::New(base + ".%Y%m%d%H%M", std::move(opts));
  EXPECT_TRUE(w.has_value()) << w.error().message();
  return w ? *w : nullptr;
}

// ASSERT_TRUE returns only from this helper, so after a failed write the calling test is marked as
// failed but still runs on.
void MustWrite(il::RotatingWriter& w, std::string_view rec) {
  auto s = w.Write(rec);
  ASSERT_TRUE(s.has_value()) << s.error().message();
}

// Gives the target text exactly as stored in the link, without resolving it. An error becomes a
// string that matches no expected name, so the failed comparison itself shows the reason.
std::string ReadLink(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink(path, ec);
  return ec ? std::string("<no link: ") + ec.message() + ">" : t.string();
}

// Options ----------------------------------------------------------------------

TEST(RotateOptionsTest, Checks) {
  struct Row {
    const char* name;
    std::string pattern;
    std::chrono::seconds max_age;
    uint64_t count;
    std::string error_prefix;  // empty: accepted
  };
  // The age and the count exclude each other only when the age is above zero: 600s with 5 is
  // refused, while 0s or -600s with 5 passes. A doubled percent sign is a literal, but one at the
  // very end of the pattern is an error.
  const Row rows[] = {
      {"age and count", "/tmp/x/app.log.%Y%m%d%H%M", 600s, 5, "options MaxAge and RotationCount cannot be both set"},
      {"age only", "/tmp/x/app.log.%Y%m%d%H%M", 600s, 0, ""},
      {"count only", "/tmp/x/app.log.%Y%m%d%H%M", 0s, 5, ""},
      {"negative age with count", "/tmp/x/app.log.%Y%m%d%H%M", -600s, 5, ""},
      {"unknown conversion", "/tmp/x/app%Q.log.%Y%m%d%H%M", 0s, 0, "invalid strftime pattern"},
      {"lone percent at the end", "/tmp/x/app.log%", 0s, 0, "invalid strftime pattern"},
      {"escaped percent", "/tmp/x/app%%.log.%Y", 0s, 0, ""},
  };
  for (const auto& r : rows) {
    il::RotateOptions o;
    o.link_name = "/tmp/x/app.log";
    o.max_age = r.max_age;
    o.rotation_count = r.count;
    auto w = il::RotatingWriter::New(r.pattern, o);
    if (r.error_prefix.empty()) {
      EXPECT_TRUE(w.has_value()) << r.name << ": " << w.error().message();
    } else {
      ASSERT_FALSE(w.has_value()) << r.name;
      EXPECT_TRUE(w.error().message().starts_with(r.error_prefix)) << r.name << ": " << w.error().message();
    }
  }
  // The exact text of the both-set failure.
  il::RotateOptions o;
  o.max_age = 60s;
  o.rotation_count = 1;
  EXPECT_EQ(il::RotatingWriter::New("x.%Y", o).error().message(),
            "options MaxAge and RotationCount cannot be both set");
}

TEST(RotateOptionsTest, DefaultAgeIsSevenDays) {
  il::RotateOptions o;
  auto w = il::RotatingWriter::New("x.%Y", o);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->max_age(), std::chrono::hours(24 * 7));
  // A count switches the seven-day default off, so max_age() reports 0s here and old files are
  // limited by number alone.
  o.rotation_count = 3;
  auto c = il::RotatingWriter::New("x.%Y", o);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->max_age(), 0s);
}

TEST(TimePatternTest, Conversions) {
  // Filled in by hand and never normalised, so the weekday and day of year have to agree with the
  // date. Months and days of the year count from 0: tm_mon 11 is December, and tm_yday 334 prints
  // as 335 through %j.
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 1;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_wday = 3;
  tm.tm_yday = 334;
  struct Row {
    const char* pattern;
    const char* want;
  };
  const Row rows[] = {
      {"app.log.%Y%m%d%H%M", "app.log.202112010905"},
      {"%y-%m-%d %H:%M:%S", "21-12-01 09:05:07"},
      {"%F_%T", "2021-12-01_09:05:07"},
      {"%%Y is %Y", "%Y is 2021"},
      {"%j %a %b", "335 Wed Dec"},
      {"plain", "plain"},
  };
  for (const auto& r : rows) {
    auto p = il::TimePattern::Compile(r.pattern);
    ASSERT_TRUE(p.has_value()) << r.pattern;
    EXPECT_EQ(p->Format(tm), r.want) << r.pattern;
  }
}

// Periods ------------------------------------------------------------------------

TEST(RotateTest, PeriodNames) {
  struct Row {
    std::chrono::seconds rotation;
    int hour, minute;
    const char* want;
  };
  // The name carries the start of the period. At 10:25:30 a 60-minute period gives 1000, 15
  // minutes gives 1015, and 24 hours gives 0000 of the same local day. With a zero or negative
  // period the name shows the clock's own minute, 1025.
  const Row rows[] = {
      {60min, 10, 25, "app.log.202112011000"},
      {0s, 10, 25, "app.log.202112011025"},
      {-5min, 10, 25, "app.log.202112011025"},
      {15min, 10, 25, "app.log.202112011015"},
      {24h, 10, 25, "app.log.202112010000"},
      {60min, 0, 0, "app.log.202112010000"},
  };
  for (const auto& r : rows) {
    TempDir dir;
    ManualClock clock(LocalTime(2021, 12, 1, r.hour, r.minute, 30));
    il::RotateOptions o;
    o.link_name = dir / "app.log";
    o.rotation_time = r.rotation;
    o.clock = clock.Fn();
    auto w = MakeWriter(dir / "app.log", o);
    ASSERT_TRUE(w);
    MustWrite(*w, "one\n");
    EXPECT_EQ(w->CurrentFileName(), dir / r.want);
    EXPECT_EQ(ReadFile(dir / r.want), "one\n");
    // File and link share a folder, so the link stores the bare file name and not a full path.
    EXPECT_EQ(ReadLink(dir / "app.log"), r.want);
    // Comparing the whole listing also proves that no marker or temporary link stays behind after
    // the first write.
    EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"app.log", r.want})) << r.want;
  }
}

TEST(RotateTest, NewPeriodSwitchesFileAndLink) {
  TempDir dir;
  ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
  il::RotateOptions o;
  o.link_name = dir / "app.log";
  o.rotation_time = 60min;
  o.clock = clock.Fn();
  auto w = MakeWriter(dir / "app.log", o);
  ASSERT_TRUE(w);
  MustWrite(*w, "a\n");
  // The last second of the 10:00 period must still go to the old file; one second later, at
  // 11:00:00, the next period begins.
  clock.Set(LocalTime(2021, 12, 1, 10, 59, 59));
  MustWrite(*w, "b\n");
  clock.Set(LocalTime(2021, 12, 1, 11, 0, 0));
  MustWrite(*w, "c\n");
  EXPECT_EQ(ReadFile(dir / "app.log.202112011000"), "a\nb\n");
  EXPECT_EQ(ReadFile(dir / "app.log.202112011100"), "c\n");
  EXPECT_EQ(ReadLink(dir / "app.log"), "app.log.202112011100");
  EXPECT_EQ(ReadFile(dir / "app.log"), "c\n");  // through the link
  // Neither the marker nor the temporary link is left behind.
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"app.log", "app.log.202112011000", "app.log.202112011100"}));
}

TEST(RotateTest, ReopenAppendsAndMakesDirectories) {
  TempDir dir;
  std::string base = dir / "deep/er/app.log";
  ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
  il::RotateOptions o;
  o.link_name = base;
  o.rotation_time = 60min;
  o.clock = clock.Fn();
  {
    // The inner scope destroys the first writer, so the second one has to find the file on disk
    // with nothing remembered from the first run.
    auto w = MakeWriter(base, o);
    ASSERT_TRUE(w);
    MustWrite(*w, "first run\n");
  }
  auto mode = std::filesystem::status(dir / "deep/er").permissions();
  // Masking with perms::all drops the set-id and sticky bits, so a folder that inherits such a bit
  // from its parent still compares equal to 0755.
  EXPECT_EQ(mode & std::filesystem::perms::all, static_cast<std::filesystem::perms>(0755));
  auto fmode = std::filesystem::status(base + ".202112011000").permissions();
  EXPECT_EQ(fmode & std::filesystem::perms::all, static_cast<std::filesystem::perms>(0644));
  // The clock has not moved, so the new writer arrives at the same name and must append to the
  // file instead of truncating it.
  auto w = MakeWriter(base, o);
  ASSERT_TRUE(w);
  MustWrite(*w, "second run\n");
  EXPECT_EQ(ReadFile(base + ".202112011000"), "first run\nsecond run\n");
}

TEST(RotateTest, SizeGenerations) {
  TempDir dir;
  std::string base = dir / "app.log";
  ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
  il::RotateOptions o;
  o.link_name = base;
  o.rotation_time = 60min;
  o.rotation_size = 100;
  o.clock = clock.Fn();
  // A file that already holds generation 2 is skipped.
  WriteFile(base + ".202112011000.2", "older\n");
  auto w = MakeWriter(base, o);
  ASSERT_TRUE(w);
  const std::string rec(39, 'x');
  // The size is compared before a write, so a file may pass the limit by part of a record: after
  // two records it holds 80 bytes, under 100, and the third still goes in, making 120.
  for (int i = 0; i < 7; ++i) MustWrite(*w, rec + "\n");  // 40 bytes each
  // Three records reach 100 bytes; the next record starts a new generation.
  EXPECT_EQ(ReadFile(base + ".202112011000").size(), 120u);
  // Records four to six land in generation 1. The seventh would open generation 2, finds that name
  // on disk and moves on to 3, so the older file keeps its content.
  EXPECT_EQ(ReadFile(base + ".202112011000.1").size(), 120u);
  EXPECT_EQ(ReadFile(base + ".202112011000.2"), "older\n");
  EXPECT_EQ(ReadFile(base + ".202112011000.3").size(), 40u);
  EXPECT_EQ(ReadLink(base), "app.log.202112011000.3");
  // The next period starts again without a suffix.
  clock.Set(LocalTime(2021, 12, 1, 11, 1));
  MustWrite(*w, "next\n");
  EXPECT_EQ(w->CurrentFileName(), base + ".202112011100");
  EXPECT_EQ(ReadFile(base + ".202112011100"), "next\n");
  EXPECT_EQ(ReadLink(base), "app.log.202112011100");
}

TEST(RotateTest, LinkTargetForFileInAnotherFolder) {
  // A pattern whose conversion adds a folder that the link's path does not
  // hold: the link then names the file by its own path.
  TempDir dir;
  std::string base = dir / "app.log";
  ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
  il::RotateOptions o;
  o.link_name = base;
  o.rotation_time = 60min;
  o.clock = clock.Fn();
  // Calls New directly because MakeWriter would add its own flat pattern. At 10:25 this one gives
  // the folder app.log.2021 and in it the file 12011000, and the writer has to create that folder
  // itself.
  auto w = il::RotatingWriter::New(base + ".%Y/%m%d%H%M", o);
  ASSERT_TRUE(w.has_value());
  MustWrite(**w, "x\n");
  EXPECT_EQ(ReadFile(base + ".2021/12011000"), "x\n");
  EXPECT_EQ(ReadLink(base), base + ".2021/12011000");
  EXPECT_EQ(ReadFile(base), "x\n");
}

// Rotation failures ----------------------------------------------------------------

TEST(RotateTest, LinkFailureIsReportedAndFileStaysInUse) {
  // The cause is compared as a prefix, since the second row's message goes on after "rename " with
  // details the test leaves open.
  struct Row {
    const char* name;
    std::function<void(const std::string& base)> setup;
    std::string want_prefix;  // of the reported cause
  };
  // The two rows break different steps. A leftover file under the temporary name stops the link
  // from being created at all; a folder at the link's path lets the temporary link be made but
  // makes the rename over it fail.
  const Row rows[] = {
      {"leftover temporary link", [](const std::string& base) { WriteFile(base + ".202112011000_symlink", ""); },
       "failed to create new symlink: File exists"},
      {"link path is a folder",
       [](const std::string& base) {
         std::filesystem::create_directory(base);
         WriteFile(base + "/inside", "");
       },
       "failed to create new symlink: rename "},
  };
  for (const auto& r : rows) {
    TempDir dir;
    std::string base = dir / "app.log";
    ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
    auto errs = std::make_shared<MemorySink>();
    il::RotateOptions o;
    o.link_name = base;
    o.rotation_time = 60min;
    o.clock = clock.Fn();
    o.error_out = errs;
    r.setup(base);
    // Serves as a probe for the sweep: thirty days is beyond the seven-day default, so a sweep
    // would delete this file.
    WriteFile(base + ".old", "old");
    SetMtime(base + ".old", clock.Now() - std::chrono::hours(24 * 30));
    auto w = MakeWriter(base, o);
    ASSERT_TRUE(w);
    MustWrite(*w, "kept\n");
    EXPECT_EQ(ReadFile(base + ".202112011000"), "kept\n") << r.name;
    // The write itself succeeds and the failed rotation is reported once, through error_out, not
    // through the result of Write.
    ASSERT_EQ(errs->records().size(), 1u) << r.name;
    const std::string line = errs->records()[0];
    EXPECT_TRUE(line.starts_with("failed to rotate: " + r.want_prefix)) << r.name << ": " << line;
    // The only newline must be the last character, so that one failure takes up one line in the
    // error output.
    EXPECT_TRUE(line.ends_with("\n") && line.find('\n') == line.size() - 1) << line;
    EXPECT_FALSE(std::filesystem::is_symlink(base)) << r.name;
    // Waits first, so that a sweep started by mistake would have finished before the probe file is
    // looked for.
    w->WaitSweep();
    // The rotation stopped before the sweep, and the marker was removed.
    EXPECT_TRUE(std::filesystem::exists(base + ".old")) << r.name;
    EXPECT_FALSE(std::filesystem::exists(base + ".202112011000_lock")) << r.name;
  }
}

TEST(RotateTest, RotationFailureGoesToStandardError) {
  TempDir dir;
  std::string base = dir / "app.log";
  ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
  il::RotateOptions o;
  o.link_name = base;
  o.rotation_time = 60min;
  o.clock = clock.Fn();
  // Same blocked link as above, but error_out is not set, so the report has to reach standard
  // error.
  WriteFile(base + ".202112011000_symlink", "");
  auto w = MakeWriter(base, o);
  ASSERT_TRUE(w);
  // Capturing starts just before the write, so the exact comparison below sees only what that
  // write prints.
  CaptureFd err(STDERR_FILENO);
  MustWrite(*w, "kept\n");
  EXPECT_EQ(err.Take(), "failed to rotate: failed to create new symlink: File exists\n");
}

TEST(RotateTest, ExistingMarkerSkipsLinkAndSweep) {
  TempDir dir;
  std::string base = dir / "app.log";
  ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
  auto errs = std::make_shared<MemorySink>();
  il::RotateOptions o;
  o.link_name = base;
  o.rotation_time = 60min;
  o.clock = clock.Fn();
  o.error_out = errs;
  // The marker's name is the current log file's name plus _lock. Finding it in place means another
  // writer is taken to be handling this rotation.
  WriteFile(base + ".202112011000_lock", "");
  auto w = MakeWriter(base, o);
  ASSERT_TRUE(w);
  MustWrite(*w, "x\n");
  EXPECT_EQ(ReadFile(base + ".202112011000"), "x\n");
  EXPECT_FALSE(std::filesystem::exists(base));                      // no link made
  EXPECT_TRUE(std::filesystem::exists(base + ".202112011000_lock"));  // someone else's marker stays
  // An existing marker is a normal case and not a failure, so nothing is reported.
  EXPECT_TRUE(errs->records().empty());
}

TEST(RotateTest, UnmakeableFolderFailsWriteAndRetries) {
  TempDir dir;
  WriteFile(dir / "blocker", "a file where a folder should be");
  std::string base = dir / "blocker/app.log";
  il::RotateOptions o;
  o.link_name = base;
  // No clock is set here, so the file name depends on real time and the test later asks
  // CurrentFileName() for it.
  o.rotation_time = 60min;
  auto w = MakeWriter(base, o);
  // Building the writer succeeds although its folder cannot be made, because folders are created
  // on writing and not in New.
  ASSERT_TRUE(w);
  auto s = w->Write("x\n");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("failed to create directory " + dir / "blocker")) << s.error().message();

  // Through the logger the failure becomes one line on standard error.
  ostrel_test::ResetLogger();
  logger::SetOutput(w);
  {
    CaptureFd err(STDERR_FILENO);
    logger::Errorf("lost");
    EXPECT_EQ(err.Take(), "Failed to write to log, " + s.error().message() + "\n");
  }
  // Once the folder can be made, the next write goes through.
  std::filesystem::remove(dir / "blocker");
  logger::Errorf("kept");
  ostrel_test::ResetLogger();
  auto text = ReadFile(w->CurrentFileName());
  EXPECT_TRUE(text.ends_with(" level=error msg=kept\n")) << text;
  // A single line means the record that failed was dropped, not held back and written later.
  EXPECT_EQ(ostrel_test::Lines(text).size(), 1u);
}

// Sweeping ------------------------------------------------------------------------

TEST(SweepTest, ByCount) {
  TempDir dir;
  std::string base = dir / "app.log";
  ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
  il::RotateOptions o;
  o.link_name = base;
  o.rotation_time = 60min;
  // The count includes the file in use: after the writes at 10:05 to 14:05, only the 13:00 and
  // 14:00 files remain.
  o.rotation_count = 2;
  o.clock = clock.Fn();
  // Markers, temporary links and other links are never swept under a count.
  WriteFile(base + ".x_lock", "");
  WriteFile(base + ".x_symlink", "");
  // This name starts like one of the log files, but being a link it must survive; the plain file
  // it points to must stay because its name does not belong to this log.
  std::filesystem::create_symlink("other.log.1", base + ".alias");
  WriteFile(dir / "other.log.1", "not ours");
  auto w = MakeWriter(base, o);
  ASSERT_TRUE(w);
  for (int h = 10; h <= 14; ++h) {
    clock.Set(LocalTime(2021, 12, 1, h, 5));
    MustWrite(*w, fmt::format("hour {}\n", h));
  }
  // Without this wait the listing could be taken while files are still being deleted.
  w->WaitSweep();
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"app.log", "app.log.202112011300", "app.log.202112011400",
                                                         "app.log.alias", "app.log.x_lock", "app.log.x_symlink",
                                                         "other.log.1"}));
  EXPECT_EQ(ReadFile(base), "hour 14\n");
}

TEST(SweepTest, ManySwitchesInARow) {
  // Every record starts a new file, so sweeps follow one another while
  // earlier ones may still be running. Generations past 9 sort before
  // earlier ones by name (.299 < .99), yet the file in use is never swept:
  // the newest records stay readable and at most one older file is kept.
  // The same goes for a reopened file older than the maximum age.
  TempDir dir;
  std::string base = dir / "app.log";
  ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
  il::RotateOptions o;
  o.link_name = base;
  o.rotation_time = 60min;
  // Every record is at least two bytes long, so a limit of 1 makes each write after the first open
  // a new generation.
  o.rotation_size = 1;
  o.rotation_count = 1;
  o.clock = clock.Fn();
  auto w = MakeWriter(base, o);
  ASSERT_TRUE(w);
  // Record 0 goes to the file without a suffix and record 1 to .1, so record 299 must end up in
  // .299. The numbers keep rising even though earlier files are swept.
  for (int i = 0; i < 300; ++i) MustWrite(*w, fmt::format("{}\n", i));
  w->WaitSweep();
  auto names = List(dir.path());
  // Three names at most: the link, the file in use and perhaps one older file.
  EXPECT_LE(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(w->CurrentFileName(), base + ".202112011000.299");
  EXPECT_EQ(ReadFile(base), "299\n");
  EXPECT_EQ(ReadFile(w->CurrentFileName()), "299\n");
}

TEST(SweepTest, ReopenedFileOlderThanMaxAgeStays) {
  TempDir dir;
  std::string base = dir / "app.log";
  ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
  WriteFile(base + ".202112011000", "earlier run\n");
  // Has to come after WriteFile, which would set the time to now. It puts the file at 10:05,
  // twenty minutes back and past the ten-minute limit.
  SetMtime(base + ".202112011000", clock.Now() - 20min);
  il::RotateOptions o;
  o.link_name = base;
  o.rotation_time = 60min;
  o.max_age = 10min;
  o.clock = clock.Fn();
  auto w = MakeWriter(base, o);
  ASSERT_TRUE(w);
  MustWrite(*w, "this run\n");
  w->WaitSweep();
  EXPECT_EQ(ReadFile(base + ".202112011000"), "earlier run\nthis run\n");
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"app.log", "app.log.202112011000"}));
}

TEST(SweepTest, ByAge) {
  struct Row {
    const char* name;
    std::chrono::seconds max_age;
    std::chrono::seconds old_age;    // age of a file that must go
    std::chrono::seconds young_age;  // age of a file that must stay
  };
  // The ages lie on both sides of each limit. A max_age of 0s stands for the default, so that row
  // uses eight and six days around seven.
  const Row rows[] = {
      {"thirty minutes", 30min, 2h, 10min},
      {"default seven days", 0s, std::chrono::hours(24 * 8), std::chrono::hours(24 * 6)},
  };
  for (const auto& r : rows) {
    TempDir dir;
    std::string base = dir / "app.log";
    ManualClock clock(LocalTime(2021, 12, 1, 10, 25));
    il::RotateOptions o;
    o.link_name = base;
    o.rotation_time = 60min;
    o.max_age = r.max_age;
    o.clock = clock.Fn();
    // Both names carry a date in January 2020, so only the modification time tells the old file
    // from the young one. This shows that the sweep goes by that time and not by the name.
    WriteFile(base + ".202001010000", "old");
    SetMtime(base + ".202001010000", clock.Now() - r.old_age);
    WriteFile(base + ".202001010100", "young");
    SetMtime(base + ".202001010100", clock.Now() - r.young_age);
    // As old as the file that must go, yet it stays in the expected listing: markers are spared
    // under an age limit too.
    WriteFile(base + ".202001010000_lock", "");
    SetMtime(base + ".202001010000_lock", clock.Now() - r.old_age);
    auto w = MakeWriter(base, o);
    ASSERT_TRUE(w);
    MustWrite(*w, "now\n");
    w->WaitSweep();
    EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"app.log", "app.log.202001010000_lock",
                                                           "app.log.202001010100", "app.log.202112011000"}))
        << r.name;
  }
}

// NewLogger --------------------------------------------------------------------------

class NewLoggerTest : public ::testing::Test {
 protected:
  // Puts a memory sink in place before NewLogger runs. A record that turns up in the sink later
  // means that NewLogger left the output alone.
  void SetUp() override {
    ostrel_test::ResetLogger();
    sink_ = std::make_shared<MemorySink>();
    logger::SetOutput(sink_);
  }
  void TearDown() override { ostrel_test::ResetLogger(); }
  std::shared_ptr<MemorySink> sink_;
};

TEST_F(NewLoggerTest, OutputSelection) {
  enum class Where { kStdout, kStderr, kUnchanged };
  struct Row {
    const char* output;
    std::string output_file;
    Where where;
  };
  // Output names must match exactly in lower case. "file" also needs a file name, and "File" is
  // ignored even when it has one, so the folder /tmp/never must not appear.
  const Row rows[] = {
      {"stdout", "", Where::kStdout},      {"stderr", "", Where::kStderr},   {"File", "", Where::kUnchanged},
      {"file", "", Where::kUnchanged},     {"", "", Where::kUnchanged},      {"console", "", Where::kUnchanged},
      {"STDOUT", "", Where::kUnchanged},   {"File", "/tmp/never/app.log", Where::kUnchanged},
  };
  for (const auto& r : rows) {
    // A fresh sink for each row, so that records from earlier rows do not count and an output set
    // by the previous row is replaced.
    sink_ = std::make_shared<MemorySink>();
    logger::SetOutput(sink_);
    service::config::Log c;
    c.Level = 4;
    c.Output = r.output;
    c.OutputFile = r.output_file;
    auto cleanup = il::NewLogger(c);
    ASSERT_TRUE(cleanup.has_value()) << r.output;
    CaptureFd out(STDOUT_FILENO);
    CaptureFd err(STDERR_FILENO);
    logger::Errorf("where {}", r.output);
    std::string got_err = err.Take();
    std::string got_out = out.Take();
    // Accepts the message with or without quotes, so the check does not depend on when the text
    // layout adds them.
    auto has = [&](const std::string& s) { return s.find("level=error msg=\"where") != std::string::npos ||
                                                  s.find("level=error msg=where") != std::string::npos; };
    EXPECT_EQ(has(got_out), r.where == Where::kStdout) << r.output;
    EXPECT_EQ(has(got_err), r.where == Where::kStderr) << r.output;
    // Exactly one record when the output is unchanged and none otherwise, so a record sent to a
    // standard stream is not also copied to the sink.
    EXPECT_EQ(sink_->records().size(), r.where == Where::kUnchanged ? 1u : 0u) << r.output;
    (*cleanup)();
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/never"));
}

TEST_F(NewLoggerTest, LevelAndFormat) {
  service::config::Log c;
  c.Level = 5;
  c.Format = "json";
  ASSERT_TRUE(il::NewLogger(c).has_value());
  // At level 5 the debug record passes and the trace record is dropped, which leaves one record in
  // the sink.
  EXPECT_EQ(logger::GetLevel(), 5u);
  logger::Debugf("d");
  logger::Tracef("t");
  auto recs = sink_->records();
  ASSERT_EQ(recs.size(), 1u);
  auto v = service::json::Parse(recs[0]);
  ASSERT_TRUE(v.has_value()) << recs[0];
  EXPECT_EQ((*v)["level"], "debug");

  // Converted to an unsigned 32-bit value, -1 becomes 0xFFFFFFFF, the highest level, so even trace
  // records pass.
  c.Level = -1;
  // The format name is case-sensitive: "JSON" is not recognised, and the record comes out in the
  // text layout, replacing the JSON layout set above.
  c.Format = "JSON";
  ASSERT_TRUE(il::NewLogger(c).has_value());
  EXPECT_EQ(logger::GetLevel(), 0xFFFFFFFFu);
  logger::Tracef("t");
  ASSERT_EQ(sink_->records().size(), 2u);
  EXPECT_TRUE(sink_->records()[1].starts_with("time=\"")) << sink_->records()[1];
}

TEST_F(NewLoggerTest, FileOutput) {
  TempDir dir;
  service::config::Log c;
  c.Level = 4;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = dir / "logs/app.log";
  // Counted in minutes, so 60 means hourly files. The real clock is in use, so the name is checked
  // by shape below: ten digits for date and hour, then 00 for the minute.
  c.RotationTime = 60;
  auto cleanup = il::NewLogger(c);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().message();
  logger::Infof("to the file");
  (*cleanup)();
  logger::Infof("after cleanup");  // the cleanup leaves the output usable
  ostrel_test::ResetLogger();

  auto names = List(dir / "logs");
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "app.log");
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(app\.log\.\d{10}00)"))) << names[1];
  EXPECT_EQ(ReadLink(dir / "logs/app.log"), names[1]);
  auto lines = ostrel_test::Lines(ReadFile(dir / "logs/app.log"));
  // Two records, unless the hour turned between them.
  ASSERT_GE(lines.size(), 1u);
  auto v = service::json::Parse(lines[0]);
  ASSERT_TRUE(v.has_value()) << lines[0];
  EXPECT_TRUE((*v)["msg"] == "to the file" || (*v)["msg"] == "after cleanup");
  // An empty sink proves that both records went to the file, the one logged after the cleanup
  // included.
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(NewLoggerTest, FileOptionErrors) {
  struct Row {
    const char* name;
    std::string output;
    std::string output_file;
    int64_t max_age;
    uint64_t count;
    std::string error;  // prefix; empty: success
  };
  // Age and count are checked against each other only when a file writer is built. The same 10 and
  // 5 pass with stdout or with an empty file name.
  const Row rows[] = {
      {"age and count with file", "file", "/tmp/ostrel-never/app.log", 10, 5,
       "options MaxAge and RotationCount cannot be both set"},
      {"age and count with stdout", "stdout", "/tmp/ostrel-never/app.log", 10, 5, ""},
      {"age and count with empty file name", "file", "", 10, 5, ""},
      {"bad conversion", "file", "/tmp/ostrel-never/app%Q.log", 0, 0, "invalid strftime pattern"},
  };
  for (const auto& r : rows) {
    // Resets the level between rows, so that the 6 checked at the end must come from this row's
    // NewLogger call.
    ostrel_test::ResetLogger();
    service::config::Log c;
    c.Level = 6;
    c.Format = "json";
    c.Output = r.output;
    c.OutputFile = r.output_file;
    c.MaxAge = r.max_age;
    c.RotationCount = r.count;
    auto got = il::NewLogger(c);
    if (r.error.empty()) {
      EXPECT_TRUE(got.has_value()) << r.name;
    } else {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_TRUE(got.error().message().starts_with(r.error)) << r.name << ": " << got.error().message();
      if (r.error.starts_with("options")) {
        EXPECT_EQ(got.error().message(), r.error);
      }
    }
    // Level and layout are set even when the writer is rejected.
    EXPECT_EQ(logger::GetLevel(), 6u) << r.name;
  }
  // Rejected options must leave nothing on disk, not even the folder for the log file.
  EXPECT_FALSE(std::filesystem::exists("/tmp/ostrel-never"));
}

// Concurrency -------------------------------------------------------------------------

TEST(ConcurrentLoggingTest, RecordsNeverInterleave) {
  TempDir dir;
  std::string base = dir / "app.log";
  // Neither an age nor a count is set, so the seven-day default applies and no file made during
  // the test is old enough to be swept. A count here would delete records that the final total
  // needs.
  il::RotateOptions o;
  o.link_name = base;
  o.rotation_time = 60min;
  o.rotation_size = 64 * 1024;  // many switches while the threads write
  auto w = MakeWriter(base, o);
  ASSERT_TRUE(w);
  ostrel_test::ResetLogger();
  logger::SetOutput(w);
  logger::SetFormatter("json");
  constexpr int kThreads = 6;
  constexpr int kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto entry = logger::WithContext(nullptr).WithField("thread", int64_t{t});
      for (int i = 0; i < kPerThread; ++i) {
        // Half the records go through the entry held by the thread and half through one derived
        // from it with an extra field, so both ways of logging run side by side.
        if (i % 2 == 0) {
          entry.Infof("record {} of thread {} <with some padding to make lines longer>", i, t);
        } else {
          entry.WithField("seq", int64_t{i}).Warnf("record {} of thread {}", i, t);
        }
      }
    });
  }
  // The threads must be done before the logger is reset, or late records would go to another
  // output and be missing from the total.
  for (auto& th : threads) th.join();
  ostrel_test::ResetLogger();
  w->WaitSweep();

  const std::regex record_re(R"(^record (\d+) of thread (\d+))");
  std::set<std::pair<int64_t, int64_t>> seen;
  size_t files = 0;
  for (const auto& name : List(dir.path())) {
    // The link leads to the newest file, so reading it too would report that file's records as
    // duplicates.
    if (name == "app.log") continue;
    ++files;
    for (const auto& line : ostrel_test::Lines(ReadFile(dir / name))) {
      auto v = service::json::Parse(line);
      ASSERT_TRUE(v.has_value()) << "broken line in " << name << ": " << line;
      int64_t t = (*v)["thread"];
      std::string msg = (*v)["msg"];
      std::smatch m;
      ASSERT_TRUE(std::regex_search(msg, m, record_re)) << msg;
      // The thread number stands both in the message and in a field of its own; a mismatch would
      // mean that parts of two records were mixed.
      EXPECT_EQ(std::stoll(m[2]), t);
      EXPECT_TRUE(seen.emplace(t, std::stoll(m[1])).second) << "duplicate " << line;
    }
  }
  // The set refuses duplicates, so reaching 6 * 3000 = 18000 distinct pairs means that no record
  // was lost.
  EXPECT_EQ(seen.size(), size_t{kThreads} * kPerThread);
  // More than one file shows that switches really took place while the threads were writing;
  // otherwise the test would say nothing about rotation under load.
  EXPECT_GT(files, 1u);
}

}  // namespace
