// The input of fuzz_receive, shared with the seed writer:
//   byte 0   bit 0: a request is outstanding while the bytes arrive;
//            bits 1-2: its command (0 Read Device Info, 1 Read, 2 Write, 3 Read/Write);
//            bit 3: trace every frame to a host trace function
//   bytes 1-2 (little-endian): the response size a Read or Read/Write expects (at most 4096)
//   the rest: the bytes the router's side of the connection sends.
// The request goes from kLocal to kTarget with invoke id 1, so an answer
// matches when it comes from kTarget with invoke id 1 and state flags 0x0005.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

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
// The driver's result for an answer too short to hold one (ADS 0x705).
constexpr int32_t kModelErrParamSize = 1797;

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

// What the receive thread's frame loop does with a whole stream, for the
// targets' checks: frames counted, the frames that answer the request slot
// (invoke id, the target's address as source, state flags 0x0005), and what
// the last of them hands over.
struct FrameLoopModel {
  uint32_t rxPackets = 0;
  int matches = 0;
  int32_t result = 0;             // of the last matching frame
  uint32_t rspBytes = 0;          // response bytes the requester is told of
  const uint8_t *data = nullptr;  // where those bytes lie in the stream
  bool copied = false;            // whether they fit the destination and were kept
  // Stream positions at which a read that ends there leaves the parser inside
  // the data of the request's own answer: [begin, end) ranges, in stream order.
  std::vector<std::pair<size_t, size_t>> aliveRanges;
  // Stream positions at which a read that ends there leaves the parser inside a
  // frame header whose source address, state flags and invoke id agree with the
  // request's answer as far as their bytes are in: such a read may keep the
  // request alive (the driver also judges the lengths and allows it once per
  // request for a header that then is no answer, so it may do so at fewer of
  // these positions, never at more). [begin, end) ranges, in stream order.
  std::vector<std::pair<size_t, size_t>> headerRanges;
};

// The number of header bytes (1 to 37) up to which a header starting at `h`,
// with `available` bytes of it in the stream, agrees with an answer from
// `target` (8 bytes) with state flags 0x0005 and `invokeId`.
__attribute__((no_sanitize("coverage"))) inline size_t AgreeingHeaderBytes(const uint8_t *h, size_t available,
                                                                           const uint8_t *target,
                                                                           uint32_t invokeId) {
  uint8_t expected[38] = {};
  std::memcpy(expected + 14, target, 8);
  expected[24] = 5;
  for (int i = 0; i < 4; ++i) expected[34 + i] = static_cast<uint8_t>(invokeId >> (8 * i));
  const auto fixed = [](size_t at) { return (at >= 14 && at < 22) || (at >= 24 && at < 26) || at >= 34; };
  size_t in = 0;
  while (in < 37 && in < available && (!fixed(in) || h[in] == expected[in])) ++in;
  return in;
}

// The slot waits for slotInvokeId; with a destination it takes responseSize
// bytes. At most keepLimit data bytes of a frame are kept, and data that does
// not fit the destination or was not kept is not copied.
__attribute__((no_sanitize("coverage"))) inline FrameLoopModel ModelFrameLoop(const uint8_t *s, size_t n,
                                                                              uint32_t slotInvokeId,
                                                                              bool hasDestination,
                                                                              uint32_t responseSize,
                                                                              uint32_t keepLimit) {
  FrameLoopModel e;
  size_t pos = 0;
  uint8_t target[8];
  std::memcpy(target, kTargetNetId, 6);
  target[6] = static_cast<uint8_t>(kTargetPort);
  target[7] = static_cast<uint8_t>(kTargetPort >> 8);
  const uint32_t slotSize = hasDestination ? responseSize : 0;
  while (pos < n) {
    // A TCP length too short for an AMS header ends the frame after its 6 bytes.
    const bool shortFrame = n - pos >= 6 && Le32(s + pos + 2) < 32;
    const size_t headerIn = AgreeingHeaderBytes(s + pos, shortFrame ? 5 : n - pos, target, slotInvokeId);
    if (headerIn != 0) e.headerRanges.push_back({pos + 1, pos + headerIn + 1});
    if (n - pos < 6) break;
    const uint32_t tcpLength = Le32(s + pos + 2);
    pos += 6;
    if (tcpLength < 32) continue;
    if (n - pos < 32) break;
    const uint8_t *h = s + pos;
    pos += 32;
    const uint32_t dataLength = Le32(h + 20);
    const uint16_t command = static_cast<uint16_t>(h[16] | (h[17] << 8));
    const uint16_t flags = static_cast<uint16_t>(h[18] | (h[19] << 8));
    const bool matches = Le32(h + 28) == slotInvokeId && flags == 5 && std::memcmp(h + 8, target, 8) == 0;
    if (matches && dataLength != 0 && uint64_t{dataLength} <= uint64_t{slotSize} + 8) {
      e.aliveRanges.push_back({pos, pos + dataLength});
    }
    if (n - pos < dataLength) break;
    const uint8_t *data = s + pos;
    pos += dataLength;
    ++e.rxPackets;
    if (!matches) continue;
    ++e.matches;
    e.result = dataLength >= 4 ? static_cast<int32_t>(Le32(data)) : kModelErrParamSize;
    e.rspBytes = 0;
    e.copied = false;
    const uint32_t skip = SkipCount(command);
    if (hasDestination && dataLength >= skip) {
      e.rspBytes = dataLength - skip;
      e.data = data + skip;
      e.copied = e.rspBytes != 0 && e.rspBytes <= responseSize && dataLength <= keepLimit;
    }
  }
  return e;
}

}  // namespace fuzzreceive
