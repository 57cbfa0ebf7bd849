// What a test or benchmark reads of the metrics exposition.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::testing {

// The value of the sample `series` (name and labels exactly as exposed) in
// an exposition text; none when the text has no such line.
std::optional<double> SeriesValue(std::string_view text, std::string_view series);

// The same in this process's own metrics now; 0 when absent.
double MetricValue(const std::string& series);

}  // namespace ostrel::testing
