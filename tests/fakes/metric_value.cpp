/*
 * Finds one sample in an exposition text by matching its series at the start of a line, and
 * applies the same lookup to this process's rendered metrics.
 */
#include "tests/fakes/metric_value.h"

#include <cstdlib>

#include "service/metrics/metrics.h"

namespace ostrel::testing {

std::optional<double> SeriesValue(std::string_view text, std::string_view series) {
  // The trailing space closes the name, so "jobs" does not match the line "jobs_total 5".
  const std::string line = std::string(series) + " ";
  size_t at = 0;
  while ((at = text.find(line, at)) != std::string_view::npos) {
    // A match inside a longer name, such as "count " in "max_count 3", is skipped.
    if (at == 0 || text[at - 1] == '\n') {
      // The text is not NUL-terminated in general: the number is copied out.
      const size_t begin = at + line.size();
      const size_t end = text.find('\n', begin);
      return std::strtod(std::string(text.substr(begin, end == std::string_view::npos ? end : end - begin)).c_str(),
                         nullptr);
    }
    at += line.size();
  }
  return std::nullopt;
}

double MetricValue(const std::string& series) {
  return SeriesValue(service::metrics::Render(), series).value_or(0);
}

}  // namespace ostrel::testing
