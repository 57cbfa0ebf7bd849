/*
 * Fills the global C from the configuration file and prints it on request. The result of the
 * single load is remembered, so later callers get the same answer whatever paths they pass.
 * PrintWithJSON reads C as it stands: before a successful load PrintConfig is still false and
 * nothing is printed.
 */
#include "internal/app/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "internal/app/config/loader.h"

namespace app::config {

Config C;

namespace {

std::once_flag load_once;

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

bool LoadOrReport(const std::vector<std::string>& paths) {
  static bool loaded = false;
  std::call_once(load_once, [&] {
    auto result = Load(paths, C);
    loaded = result.has_value();
    if (loaded) return;
    std::string line = DatePrefix() + FailureLine(result.error());
    // Flushed first, so that output already buffered comes before the failure line when both
    // streams share a terminal.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  return loaded;
}

void MustLoad(const std::vector<std::string>& paths) {
  // Nothing has been started yet, so there is nothing to clean up.
  if (!LoadOrReport(paths)) std::_Exit(1);
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  std::string text = Render(C);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace app::config
