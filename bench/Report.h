// The benchmark's tables: plain text (fixed columns), markdown, and CSV for the plot.
#pragma once

#include <string>
#include <vector>

#include "Measurements.h"

namespace bench {

struct ReportHead {
  std::string date, machine, command, timing, host;
};

std::string TextReport(const ReportHead &head, const std::vector<LoopRun> &loops, const IdleLatencyRun &idle,
                       const std::vector<ScaleRun> &scale);
std::string MarkdownReport(const ReportHead &head, const std::vector<LoopRun> &loops,
                           const IdleLatencyRun &idle, const std::vector<ScaleRun> &scale);
std::string LoopCsv(const std::vector<LoopRun> &loops);
std::string ScaleCsv(const std::vector<ScaleRun> &scale);

}  // namespace bench
