// The per-port statistics block: value indexes, the constant name table, and
// the rate window.
#pragma once

#include <cstdint>

struct PortContext;

enum StatisticIndex : int {
  kStatDcbRequests = 0,
  kStatPhysReadTime = 1,
  kStatValuesPerSec = 2,
  kStatRequestsPerSec = 3,
  kStatTxBytes = 4,
  kStatRxBytes = 5,
  kStatTxPackets = 6,
  kStatRxPackets = 7,
  kStatOkConnAttempts = 8,
  kStatFailedConnAttempts = 9,
  kStatRequestTimeouts = 10,
  kStatisticsCount = 20,
};

extern const char *const StatisticsNames[kStatisticsCount];

void StatAdd(PortContext *port, StatisticIndex index, uint32_t amount);
void StatSet(PortContext *port, StatisticIndex index, uint32_t value);
void StatAddTimeout(PortContext *port);  // TimeoutCount + 1
// Command 14: copy the block into the data area; a non-zero resetFlag clears the first 96 bytes.
void CopyStatistics(PortContext *port, void *dataArea, int16_t resetFlag);
// Fills the 20 name pointers (port open).
void FillStatisticsNames(PortContext *port);
// The ten-second rate window (run by the request timer under PortLock).
void RunRateWindow(PortContext *port);
// The rate counters become per-second statistics every this many ms.
constexpr uint32_t kRateWindowMs = 10000;
