// The per-port statistics block. Its words are raised by several threads at
// once, some under PortLock and some without it, so every access to them is a
// relaxed atomic access of one whole 32-bit word.
#include "Statistics.h"

#include <cstring>

#include "HostAbi.h"
#include "HostServices.h"
#include "Notifications.h"
#include "PortContext.h"

const char *const StatisticsNames[kStatisticsCount] = {
    "DCB requests",
    "Phys read time (ms)",
    "Values per sec (R/W)",
    "Requests per sec",
    "Tx bytes",
    "Rx bytes",
    "Tx packets",
    "Rx packets",
    "Ok conn attempts",
    "Failed conn attempts",
    "Request timeouts",
    "n/a",
    "n/a",
    "n/a",
    "n/a",
    "n/a",
    "n/a",
    "n/a",
    "n/a",
    "n/a",
};

namespace {

constexpr size_t kValuesOffset = offsetof(StatisticsBlock, Values);
constexpr size_t kNamesOffset = offsetof(StatisticsBlock, Names);
constexpr size_t kCounterWords = kNamesOffset / sizeof(uint32_t);  // head and values: 24 words, 96 bytes
static_assert(kNamesOffset == 96, "the reset clears the first 96 bytes");
static_assert(offsetof(PortContext, Statistics) % alignof(uint32_t) == 0, "the block's words are aligned");

// Word k of the block (0: TimeoutCount, 4 + i: value i). The block is packed,
// so its words are reached through the aligned block address, not its members.
uint32_t &Word(PortContext *port, size_t k) {
  return reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(&port->Statistics))[k];
}

uint32_t &Value(PortContext *port, StatisticIndex index) {
  return Word(port, kValuesOffset / sizeof(uint32_t) + static_cast<size_t>(index));
}

}  // namespace

void StatAdd(PortContext *port, StatisticIndex index, uint32_t amount) {
  if (port == nullptr || index < 0 || index >= kStatisticsCount) return;
  RelaxedAdd(Value(port, index), amount);
}

void StatSet(PortContext *port, StatisticIndex index, uint32_t value) {
  if (port == nullptr || index < 0 || index >= kStatisticsCount) return;
  RelaxedStore(Value(port, index), value);
}

void StatAddTimeout(PortContext *port) {
  if (port == nullptr) return;
  RelaxedAdd(Word(port, 0), 1u);
}

void CopyStatistics(PortContext *port, void *dataArea, int16_t resetFlag) {
  unsigned char *out = static_cast<unsigned char *>(dataArea);
  for (size_t k = 0; k < kCounterWords; ++k) {
    const uint32_t word = RelaxedLoad(Word(port, k));
    std::memcpy(out + k * sizeof word, &word, sizeof word);
  }
  std::memcpy(out + kNamesOffset, reinterpret_cast<const unsigned char *>(&port->Statistics) + kNamesOffset,
              sizeof(StatisticsBlock) - kNamesOffset);
  if (resetFlag != 0) {
    for (size_t k = 0; k < kCounterWords; ++k) RelaxedStore(Word(port, k), 0u);
  }
}

void FillStatisticsNames(PortContext *port) {
  for (int k = 0; k < kStatisticsCount; ++k) port->Statistics.Names[k] = StatisticsNames[k];
  // Named only on a port with notifications; otherwise "n/a" as ever.
  if (port->UseNotifications != 0) {
    port->Statistics.Names[kStatNotificationReads] = "Notification reads";
    port->Statistics.Names[kStatNotifications] = "Notified tags";
  }
}

void RunRateWindow(PortContext *port) {
  if (HostElapsedSince(port->RateWindowStart) < kRateWindowMs) return;
  // Read and clear in one step each, so a count raised meanwhile is not lost.
  const int32_t values = static_cast<int32_t>(AtomicExchange(port->ValueCount, 0u));
  const int32_t requests = static_cast<int32_t>(AtomicExchange(port->RequestCount, 0u));
  StatSet(port, kStatValuesPerSec, static_cast<uint32_t>(values / 10));
  StatSet(port, kStatRequestsPerSec, static_cast<uint32_t>(requests / 10));
  port->RateWindowStart = HostTimeStamp();
}
