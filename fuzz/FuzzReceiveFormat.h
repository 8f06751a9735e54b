// The input of fuzz_receive, shared with the seed writer:
//   byte 0   bit 0: a request is outstanding while the bytes arrive;
//            bits 1-2: its command (0 Read Device Info, 1 Read, 2 Write, 3 Read/Write);
//            bit 3: trace every frame to a host trace function
//   bytes 1-2 (little-endian): the response size a Read or Read/Write expects (at most 4096)
//   the rest: the bytes the router's side of the connection sends.
// The request goes from kLocal to kTarget with invoke id 1, so an answer
// matches when it comes from kTarget with invoke id 1 and state flags 0x0005.
#pragma once

#include <cstdint>

namespace fuzzreceive {

constexpr uint8_t kTargetNetId[6] = {5, 6, 7, 8, 1, 1};
constexpr uint16_t kTargetPort = 851;
constexpr uint8_t kLocalNetId[6] = {192, 168, 0, 10, 1, 1};
constexpr uint16_t kLocalPort = 32905;
constexpr uint32_t kFirstInvokeId = 1;

constexpr uint8_t kModeRequest = 1;
constexpr uint8_t kModeTrace = 8;
constexpr int kModeCommandShift = 1;
constexpr uint32_t kMaxResponseSize = 4096;
constexpr size_t kPrefixSize = 3;

inline uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Response bytes the receive thread skips before the data, by command id.
inline uint32_t SkipCount(uint16_t command) {
  switch (command) {
    case 1:
    case 3:
      return 4;
    case 2:
    case 9:
      return 8;
    default:
      return 0;
  }
}

// The ADS command of mode bits 1-2.
inline uint16_t CommandOf(uint8_t mode) {
  static constexpr uint16_t kCommands[4] = {1, 2, 3, 9};
  return kCommands[(mode >> kModeCommandShift) & 3];
}

}  // namespace fuzzreceive
