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
};

BaselineResult RunBaseline(uint16_t routerPort, int itemsPerExchange, int tagBytes, double seconds,
                           bool writes = false);

}  // namespace bench
