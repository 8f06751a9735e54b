// The baseline: an ideal client on a raw socket that sends the driver's kind of
// exchange (an ADS Read for one item, a sum read for several; for writes an
// ADS Write or a sum write) back to back to the same simulator, with prebuilt
// frames and nothing in between.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct BaselineResult {
  bool ok = false;
  std::string error;
  int items = 0;  // items per exchange
  double exchangesPerSecond = 0;
  double itemsPerSecond = 0;
  double bytesPerValue = 0;  // request + answer bytes / items
  double medianExchangeUs = 0;
  double p99ExchangeUs = 0;
  double cpuSeconds = 0;   // CPU time of the client's own thread while it ran
  uint64_t itemsDone = 0;  // items read in that time

  double CpuMsPer1000Items() const { return itemsDone > 0 ? cpuSeconds * 1e6 / itemsDone : 0; }
};

// Shared with the null responder: a little-endian 32-bit field, and receiving
// exactly `size` bytes (each receive waits at most timeoutMs; below 0: no limit).
uint32_t Get32(const uint8_t *p);
bool ReceiveAll(int fd, uint8_t *buffer, size_t size, int timeoutMs);

// pauseSeconds > 0: a pause before every exchange (not timed), for single
// exchanges on an idle connection.
BaselineResult RunBaseline(uint16_t routerPort, int itemsPerExchange, int tagBytes, double seconds,
                           bool writes = false, double pauseSeconds = 0);

}  // namespace bench
