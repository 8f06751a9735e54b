// orvante-bench: the driver's throughput, latency, CPU, wire bytes, allocations
// and memory in a closed loop against the PLC simulator on loopback, with an
// ideal raw-socket client as the baseline of each run, and the cost of many
// open ports. Writes the tables as text, markdown and CSV.
//
//   orvante-bench [--quick] [--out FOLDER] [--window SECONDS] [--no-scale] [--no-loop] [--idle-read]
//                 [--ports N] [--command TEXT] [--case TAG,K,DELAY,MAXREADS] [--writes] [--notifications]
//
// --no-loop leaves the closed-loop runs out (the idle port's single read and
// the scale rows remain); --idle-read runs the idle port's single read alone.
// --writes runs only the write case (writes/s with one write per exchange
// against batches of 30, see WriteCase.h) and writes FOLDER/writes.txt.
// --notifications runs only the notification case (10,000 polled tags with
// UseNotifications 0 and 1, see NotificationCase.h) and writes
// FOLDER/notifications.txt.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "Measurements.h"
#include "NotificationCase.h"
#include "NullResponder.h"
#include "ProcessMetrics.h"
#include "Report.h"
#include "SimulatorProcess.h"
#include "WriteCase.h"

namespace {

constexpr int kSimulators = 4;

struct Options {
  bool quick = false;
  bool scale = true;
  bool writes = false;
  bool notifications = false;
  std::string out;
  std::string command = "orvante-bench";
  double window = 0;     // 0: the mode's default
  std::vector<int> one;  // --case TAG,K,DELAY,MAXREADS: that run alone
  int ports = 0;         // --ports N: the scale case of N ports alone
  bool loop = true;      // --no-loop: no closed-loop runs (the idle port's single read and the scale rows)
  bool idleReadOnly = false;  // --idle-read: the idle port's single read alone
};

bool Parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string *into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    std::string text;
    if (a == "--quick") {
      o->quick = true;
    } else if (a == "--writes") {
      o->writes = true;
    } else if (a == "--notifications") {
      o->notifications = true;
    } else if (a == "--no-scale") {
      o->scale = false;
    } else if (a == "--no-loop") {
      o->loop = false;
    } else if (a == "--idle-read") {
      o->loop = false;
      o->idleReadOnly = true;
    } else if (a == "--ports") {
      if (!value(&text)) return false;
      o->ports = std::atoi(text.c_str());
      if (o->ports < 1 || o->ports > 256) return false;
    } else if (a == "--out") {
      if (!value(&o->out)) return false;
    } else if (a == "--command") {
      if (!value(&o->command)) return false;
    } else if (a == "--case") {
      if (!value(&text)) return false;
      int v[4];
      if (std::sscanf(text.c_str(), "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
      o->one.assign(v, v + 4);
      o->scale = false;
    } else if (a == "--window") {
      if (!value(&text)) return false;
      o->window = std::atof(text.c_str());
      if (o->window <= 0 || o->window > 60) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string Today() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return text;
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open sets the stream's error state too, so a missing folder is reported here. The run
  // goes on and the exit code stays 0.
  if (!out) std::cerr << "cannot write " << path << "\n";
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::cerr
        << "usage: orvante-bench [--quick] [--out FOLDER] [--window SECONDS] [--no-scale] "
           "[--no-loop] [--idle-read] [--ports N] [--command TEXT] [--case TAG,K,DELAY,MAXREADS] [--writes] "
           "[--notifications]\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string startDate = Today();
  const std::string machine = bench::MachineLine();

  // The simulators' process is forked first, while this process has one thread.
  bench::SimulatorProcess sims;
  std::string error;
  if (!sims.Start(kSimulators, &error)) {
    std::cerr << error << "\n";
    return 1;
  }

  bench::Timing timing;
  std::vector<int> tags = {2, 8, 256}, inFlight = {10, 100, 1000}, delays = {0, 20}, maxReads = {30, 800};
  std::vector<int> portCounts = {1, 16, 64, 256};
  if (options.quick) {
    timing.warmUp = 0.2;
    timing.window = 0.6;
    timing.baseline = 0.6;
    timing.idle = 0.3;
    timing.slices = 3;
    timing.idleSamples = 40;
    tags = {2, 256};
    inFlight = {10, 1000};
    portCounts = {1, 16};
  }
  if (options.window > 0) timing.window = options.window;
  if (options.ports > 0 || !options.loop) {
    tags.clear();
  }
  if (options.ports > 0) {
    portCounts = {options.ports};
  }
  if (options.idleReadOnly) portCounts.clear();
  if (!options.one.empty()) {
    tags = {options.one[0]};
    inFlight = {options.one[1]};
    delays = {options.one[2]};
    maxReads = {options.one[3]};
  }

  bench::BenchHost host;
  if (options.writes) {
    const std::vector<bench::LoopRun> runs = bench::MeasureWriteCases(host, sims, timing, options.quick);
    sims.Stop();
    const std::string text = bench::WriteCaseReport(
        "Write case, " + startDate + ", " + machine + ", command: " + options.command, runs);
    std::cout << text;
    if (!options.out.empty()) WriteFile(options.out + "/writes.txt", text);
    return 0;
  }
  if (options.notifications) {
    bench::NotificationTiming nt;
    if (options.quick) {
      nt.window = 5;
      nt.settle = 2;
    }
    if (options.window > 0) nt.window = options.window;
    const std::vector<bench::NotificationRun> runs = bench::MeasureNotificationCase(host, sims, nt);
    sims.Stop();
    const std::string text = bench::NotificationCaseReport(
        "Notification case, " + startDate + ", " + machine + ", command: " + options.command, nt, runs);
    std::cout << text;
    if (!options.out.empty()) WriteFile(options.out + "/notifications.txt", text);
    return 0;
  }
  const double hostQueueAllocations = bench::HostQueueAllocationsPerRequest();
  bench::NullResponder nullResponder;
  if (!nullResponder.Start()) {
    std::cerr << "cannot start the null responder\n";
    return 1;
  }
  std::vector<bench::LoopRun> loops;
  for (int tag : tags) {
    for (int k : inFlight) {
      for (int delay : delays) {
        for (int reads : maxReads) {
          bench::LoopCase c;
          c.tagBytes = tag;
          c.inFlight = k;
          c.settings.delay = delay;
          c.settings.maxReads = reads;
          loops.push_back(bench::MeasureLoop(host, sims, c, timing, nullResponder.Port()));
          const bench::LoopRun &r = loops.back();
          std::fprintf(stderr,
                       "tag %3d K %4d Delay %2d MaxReads %3d: %9.0f DCB/s, %7.2f items/ex, ratio %.2f "
                       "(%.2f-%.2f)%s\n",
                       tag, k, delay, reads, r.DcbsPerSecond(), r.ItemsPerExchange(), r.Ratio(), r.RatioLow(),
                       r.RatioHigh(), r.error.empty() ? "" : (" " + r.error).c_str());
        }
      }
    }
  }
  bench::IdleLatencyRun idle;
  if (options.scale && options.ports == 0) {
    idle = bench::MeasureIdleLatency(host, sims, timing);
    std::fprintf(stderr, "idle port single read: p50 %.3f ms, p99 %.3f ms, raw exchange p50 %.3f ms%s\n",
                 idle.p50Us / 1e3, idle.p99Us / 1e3, idle.raw.medianExchangeUs / 1e3,
                 idle.error.empty() ? "" : (" " + idle.error).c_str());
  }
  std::vector<bench::ScaleRun> scale;
  if (options.scale) {
    for (int n : portCounts) {
      scale.push_back(bench::MeasureScale(host, sims, n, timing));
      const bench::ScaleRun &s = scale.back();
      std::fprintf(stderr,
                   "%3d ports: idle %.3f %%CPU/port (%.3f without the process's own %.3f %%), %.0f KiB/port, "
                   "busy %.0f / fast %.0f DCB/s/port%s\n",
                   n, s.idleCpuPercentPerPort, s.idleCpuPercentPerPortNet, s.idleCpuPercentWithoutPorts,
                   s.rssPerPortKb, s.busy[0].perPort, s.busy[1].perPort,
                   s.error.empty() ? "" : (" " + s.error).c_str());
    }
  }
  sims.Stop();

  bench::ReportHead head;
  head.date = startDate;
  head.machine = machine;
  head.command = options.command;
  char timingText[400];
  std::snprintf(
      timingText, sizeof timingText,
      "%.1f s measured per run in %d slices after %.1f s warm-up, each slice followed by a "
      "baseline slice (%.1f s in all); ratio = median over the slices, with its range; idle %.1f s; "
      "%d simulators (one I/O thread each) in a child process",
      timing.window, timing.slices, timing.warmUp, timing.baseline, timing.idle, kSimulators);
  head.timing = timingText;
  char hostText[160];
  std::snprintf(hostText, sizeof hostText,
                "the stand-in host's queue library makes %.2f allocations per queued request (counted in "
                "allocs/DCB)",
                hostQueueAllocations);
  head.host = hostText;

  const std::string text = bench::TextReport(head, loops, idle, scale);
  std::cout << text;
  if (!options.out.empty()) {
    WriteFile(options.out + "/latest.txt", text);
    WriteFile(options.out + "/latest.md", bench::MarkdownReport(head, loops, idle, scale));
    WriteFile(options.out + "/latest-loop.csv", bench::LoopCsv(loops));
    WriteFile(options.out + "/latest-scale.csv", bench::ScaleCsv(scale));
  }
  return 0;
}
