// The notification case of the benchmark: one port, 10,000 2-byte tags that
// the host polls once a second, 1 % of them changed per second in the
// simulator, with the port key UseNotifications 0 and 1 (and MaxNotifications
// 10,000): the poll all at once at MaxReadsPerRequest 30 (the default) and
// 800, and spread over the second at 800, in one run. It measures the exchanges and the
// bytes per second on the wire, the benchmark process's CPU (the driver and
// the stand-in host), and the time from a change in the device to the first
// host answer that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "SimulatorProcess.h"

namespace bench {

struct NotificationTiming {
  int tags = 10000;
  int changesPerSecond = 100;  // 1 % of the tags
  double pollSeconds = 1.0;
  double window = 20.0;   // seconds measured in the steady state
  double settle = 3.0;    // seconds of polling before the window (after the adds)
  double addWait = 90.0;  // longest wait for the notifications to be added
  double tail = 2.5;      // polling after the window, so late answers still count
};

struct NotificationRun {
  bool notifications = false;
  int maxReads = 30;  // MaxReadsPerRequest
  int slices = 1;     // the poll all at once (1) or spread over the period in this many parts
  std::string error;
  double warmSeconds = 0;                     // from the first poll until the window opened
  double seconds = 0;                         // the window
  uint64_t exchanges = 0;                     // requests the simulator received in the window
  uint64_t reads = 0, adds = 0, deletes = 0;  // of them: Read and Read/Write, Add, Delete
  uint64_t notificationFrames = 0, notificationSamples = 0;
  uint64_t wireBytes = 0;  // bytes the simulator received and sent in the window
  double cpuSeconds = 0;
  uint64_t polls = 0;  // reads handed back in the window
  uint64_t failed = 0, doubled = 0;
  int lost = 0;
  int64_t held = 0;       // notifications the simulator held when the window opened
  uint64_t changes = 0;   // changes made in the window
  uint64_t observed = 0;  // of them, carried by a host answer
  double p50Ms = 0, p99Ms = 0, maxMs = 0;

  double PerSecond(uint64_t n) const { return seconds > 0 ? n / seconds : 0; }
};

std::vector<NotificationRun> MeasureNotificationCase(BenchHost &host, SimulatorProcess &sims,
                                                     const NotificationTiming &timing);
// The case's table as plain text, with a heading line and the targets.
std::string NotificationCaseReport(const std::string &head, const NotificationTiming &timing,
                                   const std::vector<NotificationRun> &runs);

}  // namespace bench
