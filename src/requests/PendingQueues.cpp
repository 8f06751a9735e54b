// Placeholder definitions until the queues and statistics land.
#include "Queues.h"
#include "Statistics.h"

// Supplies do-nothing bodies for the queue and statistics calls; linking it together with
// Queues.cpp or Statistics.cpp would define these symbols twice.
void AppendDCB(DCB *) {}
int32_t DoReply(PortContext *, DCB *, int32_t) {
  return 0;
}
// The empty initializer leaves all 20 entries null.
const char *const StatisticsNames[kStatisticsCount] = {};
void StatAdd(PortContext *, StatisticIndex, uint32_t) {}
void StatSet(PortContext *, StatisticIndex, uint32_t) {}
void StatAddTimeout(PortContext *) {}
void CopyStatistics(PortContext *, void *, int16_t) {}
void FillStatisticsNames(PortContext *) {}
void RunRateWindow(PortContext *) {}
