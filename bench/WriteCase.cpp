#include "WriteCase.h"

#include <cstdio>
#include <sstream>

namespace bench {

std::vector<LoopRun> MeasureWriteCases(BenchHost &host, SimulatorProcess &sims, const Timing &timing,
                                       bool quick) {
  const std::vector<int> inFlight = quick ? std::vector<int>{100} : std::vector<int>{10, 100, 1000};
  std::vector<LoopRun> runs;
  for (int k : inFlight) {
    for (int maxWrites : {1, 30}) {
      LoopCase c;
      c.tagBytes = 2;
      c.inFlight = k;
      c.write = true;
      c.settings.maxWrites = maxWrites;  // Delay 20, the default
      runs.push_back(MeasureLoop(host, sims, c, timing));
      const LoopRun &r = runs.back();
      std::fprintf(stderr, "writes: K %4d MaxWrites %2d: %9.0f DCB/s, %6.2f writes/ex, ratio %.3f%s\n", k,
                   maxWrites, r.DcbsPerSecond(), r.ItemsPerExchange(), r.Ratio(),
                   r.error.empty() ? "" : (" " + r.error).c_str());
    }
  }
  return runs;
}

std::string WriteCaseReport(const std::string &head, const std::vector<LoopRun> &runs) {
  std::ostringstream out;
  out << head << "\n\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-6s %5s %5s %9s %10s %9s %8s %8s %11s %11s %7s  %s\n", "tag B", "K",
                "Delay", "MaxWrites", "DCB/s", "writes/ex", "p50 ms", "p99 ms", "base ex/s", "base wr/s",
                "ratio", "faults");
  out << line;
  for (const LoopRun &r : runs) {
    if (!r.error.empty()) {
      out << r.c.tagBytes << " " << r.c.inFlight << " " << r.c.settings.maxWrites << " error: " << r.error
          << "\n";
      continue;
    }
    const bool clean = r.failed == 0 && r.doubled == 0 && r.lost == 0;
    std::snprintf(line, sizeof line, "%-6d %5d %5d %9d %10.0f %9.2f %8.2f %8.2f %11.0f %11.0f %7.3f  %s\n",
                  r.c.tagBytes, r.c.inFlight, r.c.settings.delay, r.c.settings.maxWrites, r.DcbsPerSecond(),
                  r.ItemsPerExchange(), r.p50Us / 1e3, r.p99Us / 1e3, r.baseline.exchangesPerSecond,
                  r.baseline.itemsPerSecond, r.Ratio(), clean ? "none" : "some (see stderr)");
    out << line;
  }
  out << "\nDCB/s: writes handed back per second; writes/ex: writes per ADS exchange the simulator\n"
         "received; base: a raw socket client sending the same exchange (a Write, or a sum write of\n"
         "writes/ex entries) back to back; ratio: DCB/s / base wr/s.\n";
  return out.str();
}

}  // namespace bench
