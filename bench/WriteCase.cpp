/*
 * Drives the host and the simulators through a small grid of write loads and turns the results
 * into a text table. MeasureWriteCases runs each load first with single writes, then with batches,
 * and prints a progress line to stderr after each run. WriteCaseReport only formats the runs it is
 * given, so it needs no live host or simulators.
 */
#include "WriteCase.h"

#include <cstdio>
#include <sstream>

namespace bench {

std::vector<LoopRun> MeasureWriteCases(BenchHost &host, SimulatorProcess &sims, const Timing &timing,
                                       bool quick) {
  // K writes in flight and Delay: the defaults (Delay 20) at three loads, and
  // Delay 0, where the exchanges rather than the pause bound the rate.
  std::vector<std::pair<int, int>> loads = {{10, 20}, {100, 20}, {1000, 20}, {100, 0}};
  // Leaves two runs, K 100 at Delay 20 with MaxWrites 1 and 30, instead of eight.
  if (quick) loads = {{100, 20}};
  std::vector<LoopRun> runs;
  for (const auto &load : loads) {
    for (int maxWrites : {1, 30}) {
      LoopCase c;
      c.tagBytes = 2;
      c.inFlight = load.first;
      c.write = true;
      c.settings.delay = load.second;
      c.settings.maxWrites = maxWrites;
      runs.push_back(MeasureLoop(host, sims, c, timing));
      const LoopRun &r = runs.back();
      std::fprintf(stderr,
                   "writes: K %4d Delay %2d MaxWrites %2d: %9.0f DCB/s, %6.2f writes/ex, ratio %.4f%s\n",
                   c.inFlight, c.settings.delay, maxWrites, r.DcbsPerSecond(), r.ItemsPerExchange(),
                   r.Ratio(), r.error.empty() ? "" : (" " + r.error).c_str());
    }
  }
  return runs;
}

std::string WriteCaseReport(const std::string &head, const std::vector<LoopRun> &runs) {
  std::ostringstream out;
  out << head << "\n\n";
  char line[256];
  // The widths must match the row format below, or the columns drift apart.
  std::snprintf(line, sizeof line, "%-6s %5s %5s %9s %10s %9s %8s %8s %11s %7s %13s  %s\n", "tag B", "K",
                "Delay", "MaxWrites", "DCB/s", "writes/ex", "p50 ms", "p99 ms", "base wr/s", "ratio",
                "ratio range", "faults");
  out << line;
  for (const LoopRun &r : runs) {
    // A run with an error gets its message in place of figures. It goes straight to the stream, so
    // a long message is not cut to the size of line.
    if (!r.error.empty()) {
      out << r.c.tagBytes << " " << r.c.inFlight << " " << r.c.settings.maxWrites << " error: " << r.error
          << "\n";
      continue;
    }
    const bool clean = r.failed == 0 && r.doubled == 0 && r.lost == 0;
    char range[32];
    // Two ratios below 10 fill the 13 characters of the column, as in 0.9500-1.0200.
    std::snprintf(range, sizeof range, "%.4f-%.4f", r.RatioLow(), r.RatioHigh());
    // Latencies are kept in microseconds and shown in milliseconds, so 1500 prints as 1.50.
    std::snprintf(line, sizeof line, "%-6d %5d %5d %9d %10.0f %9.2f %8.2f %8.2f %11.0f %7.4f %13s  %s\n",
                  r.c.tagBytes, r.c.inFlight, r.c.settings.delay, r.c.settings.maxWrites, r.DcbsPerSecond(),
                  r.ItemsPerExchange(), r.p50Us / 1e3, r.p99Us / 1e3, r.baseline.itemsPerSecond, r.Ratio(),
                  range, clean ? "none" : "some (see stderr)");
    out << line;
  }
  out << "\nDCB/s: writes handed back per second (median of the slices); writes/ex: writes per ADS\n"
         "exchange the simulator received; base wr/s: a raw socket client sending the same exchange\n"
         "(a Write, or a sum write of writes/ex entries) back to back, in turns with the driver\n"
         "(median of the slices); ratio: DCB/s / base wr/s per slice, median and range. The\n"
         "latencies of a loop whose writes wait behind many others are those of the measured\n"
         "window only, not of a steady state.\n";
  return out.str();
}

}  // namespace bench
