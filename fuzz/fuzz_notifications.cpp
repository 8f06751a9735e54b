// The notification stream in memory: a Device Notification frame of any
// payload, from the unit's own address or another, cut into reads of any
// sizes, through the frame parser, the receive thread's frame handling and the
// port's notification table. No socket, no thread.
//
// Input:
//   byte 0   bits 0-1: the frame's source: 0 unit 0's address, 1 unit 1's
//            (another AMS port), 2 another NetId, 3 unit 0's address with the
//            state flags of a response; bits 2-4 all set: trace to a host
//            function (one input in eight); bits 5-7: how the frame is cut
//            into reads (0 whole, else pieces of 1 to 8 * value bytes)
//   the rest: the frame's payload.
// The table holds four live notifications: on unit 0 handle 1 (2 bytes),
// handle 2 (4 bytes) and handle 0x100 (1 byte, another area), on unit 1
// handle 1 (2 bytes). Checked against a model of the stream: a payload whose
// counts disagree with its length, a frame from an address that is no unit's,
// or one that is not a device's request changes nothing; otherwise each
// sample of a known handle whose size is its range's lands (the last one
// wins), one without data ends its notification, and every other is dropped.
// Samples live in blocks of exactly their size, so a copy beyond is caught by
// AddressSanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ADSRcvThread.h"
#include "AmsFrame.h"
#include "AmsFrameParser.h"
#include "AmsTcp.h"
#include "CADSSymbol.h"
#include "FuzzSupport.h"
#include "NotificationStream.h"
#include "Notifications.h"
#include "Platform.h"
#include "PortContext.h"
#include "ReadRangeItem.h"
#include "Trace.h"

using fuzzsupport::Check;

#define FUZZ_HARNESS __attribute__((no_sanitize("coverage")))

namespace {

constexpr uint8_t kTargetNetId[6] = {5, 6, 7, 8, 1, 1};
constexpr uint8_t kOtherNetId[6] = {5, 6, 7, 9, 1, 1};
constexpr uint8_t kLocalNetId[6] = {192, 168, 0, 10, 1, 1};
constexpr uint16_t kPort0 = 851, kPort1 = 852, kLocalPort = 32905;
constexpr int kTracedLines = 16;

struct Watched {
  int unit;
  uint32_t handle;
  CADSSymbol item;
};

const Watched kWatched[] = {
    {0, 1, ReadRangeItem(0x4020, 0, 2)},
    {0, 2, ReadRangeItem(0x4020, 2, 4)},
    {0, 0x100, ReadRangeItem(0xF020, 0, 1)},
    {1, 1, ReadRangeItem(0x4020, 0, 2)},
};
constexpr int kWatchedCount = sizeof kWatched / sizeof kWatched[0];

void ORV_CDECL CountedTraceSink(const char *text, const void *data, int32_t count);

struct Port {
  std::vector<unsigned char> memory = std::vector<unsigned char>(kPortContextAllocSize, 0);
  UnitContext units[2] = {};
  PortContext *port = nullptr;
  int tracedLines = 0;
  FUZZ_HARNESS Port() {
    port = PortContextFromHostMemory(memory.data());
    port->PortLock.construct();
    std::memcpy(port->PortName, "FUZZ", 5);
    port->sdConnect = platform::kNoSocket;
    port->RequestTimerHandle = -1;
    port->TimeOut = 10000;
    port->RspEvent = new platform::ManualEvent();
    port->sdPLC = platform::SocketCreateTcp();  // never connected: stands for the connection
    Check(port->sdPLC != platform::kNoSocket, "no socket");
    std::memcpy(port->LocalNetId, kLocalNetId, 6);
    port->LocalAmsPort = kLocalPort;
    for (int i = 0; i < 2; ++i) {
      std::memcpy(units[i].TargetNetId, kTargetNetId, 6);
      units[i].TargetAmsPort = i == 0 ? kPort0 : kPort1;
      units[i].InUse = 1;
    }
    port->UnitSlots = 2;
    port->Units = units;
    port->UseNotifications = 1;
    port->MaxNotifications = 500;
    Check(CreateNotifications(port), "no notification table");
  }
  FUZZ_HARNESS void SetTrace(bool on) {
    port->TraceLevel = on ? 0x7FFFFFFF : 0;
    port->HostTraceCallback = on ? CountedTraceSink : nullptr;
  }
};

Port &ThePort() {
  static Port *port = new Port();
  return *port;
}

FUZZ_HARNESS void ORV_CDECL CountedTraceSink(const char *text, const void *data, int32_t count) {
  fuzzsupport::CheckedTraceSink(text, data, count);
  Port &p = ThePort();
  if (++p.tracedLines == kTracedLines) p.SetTrace(false);
}

FUZZ_HARNESS uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
FUZZ_HARNESS void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What each watched notification holds after the frame.
struct Expected {
  bool live = true;
  const uint8_t *sample = nullptr;
};

// The model: the payload read plainly, every field checked before it is read.
FUZZ_HARNESS bool ModelStream(const uint8_t *p, size_t n, int unit, Expected *out) {
  if (n < 8) return false;
  const uint64_t end = 4ull + Le32(p);
  if (end > n || end < 8) return false;
  struct Sample {
    uint32_t handle, size;
    const uint8_t *data;
  };
  static std::vector<Sample> samples;
  samples.clear();
  uint64_t at = 8;
  const uint32_t stamps = Le32(p + 4);
  for (uint32_t s = 0; s < stamps; ++s) {
    if (at + 12 > end) return false;
    const uint32_t count = Le32(p + at + 8);
    at += 12;
    for (uint32_t k = 0; k < count; ++k) {
      if (at + 8 > end) return false;
      const Sample sample{Le32(p + at), Le32(p + at + 4), p + at + 8};
      at += 8;
      if (at + sample.size > end) return false;
      at += sample.size;
      samples.push_back(sample);
    }
  }
  if (at != end) return false;
  for (const Sample &s : samples) {
    for (int w = 0; w < kWatchedCount; ++w) {
      if (kWatched[w].unit != unit || kWatched[w].handle != s.handle || !out[w].live) continue;
      if (s.size == 0) {
        out[w].live = false;
        out[w].sample = nullptr;
      } else if (s.size == kWatched[w].item.ByteSize) {
        out[w].sample = s.data;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::StartDriverOnce();
  TraceByteLimit = 65535;
  return 0;
}

extern "C" FUZZ_HARNESS int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 1 || size > kRxDataKeepLimit) return -1;
  const uint8_t mode = input[0];
  const int source = mode & 3;
  const uint8_t cut = static_cast<uint8_t>(mode >> 5);
  const uint8_t *payload = input + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);

  Port &p = ThePort();
  PortContext *port = p.port;
  p.tracedLines = 0;
  p.SetTrace((mode & 0x1C) == 0x1C);
  // Each input starts with the four notifications live and no fresh sample: a
  // write over each range makes the samples of earlier inputs stale (cheap),
  // and the table is built again only after an input ended a notification.
  if (LiveNotifications(port) != kWatchedCount) {
    EndNotifications(port);
    for (const Watched &w : kWatched) {
      Check(PlaceNotification(port, &p.units[w.unit], w.item, w.handle), "cannot place a notification");
    }
  }
  for (const Watched &w : kWatched) NoteCompletedItem(port, &p.units[w.unit], w.item, 5, 0);

  // The frame: AMS/TCP header, AMS header from the chosen source, the payload.
  static std::vector<uint8_t> frame;
  frame.assign(kFrameHeaderSize + length, 0);
  uint8_t *f = frame.data();
  Put32(f + kTcpLengthOffset, kAmsHeaderSize + length);
  std::memcpy(f + kTargetNetIdOffset, kLocalNetId, 6);
  f[kTargetPortOffset] = kLocalPort & 0xFF, f[kTargetPortOffset + 1] = kLocalPort >> 8;
  std::memcpy(f + kSourceNetIdOffset, source == 2 ? kOtherNetId : kTargetNetId, 6);
  const uint16_t sourcePort = source == 1 ? kPort1 : kPort0;
  f[kSourcePortOffset] = sourcePort & 0xFF, f[kSourcePortOffset + 1] = sourcePort >> 8;
  f[kCommandIdOffset] = kAdsCmdDeviceNotification;
  f[kStateFlagsOffset] = source == 3 ? kStateFlagsResponse : kStateFlagsRequest;
  Put32(f + kDataLengthOffset, length);
  Put32(f + kInvokeIdOffset, 0x12345);
  if (length != 0) std::memcpy(f + kFrameHeaderSize, payload, length);

  Expected expected[kWatchedCount];
  if (source == 0 || source == 1) ModelStream(payload, length, source, expected);

  {
    static AmsFrameParser *parser = new AmsFrameParser(port->RxTcpHeader, port->RxAmsHeader);
    parser->Restart();
    RcvFrameHandler handler(port);
    uint32_t state = cut * 2654435761u + 1;
    for (size_t at = 0; at < frame.size();) {
      size_t piece = frame.size() - at;
      if (cut != 0) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        piece = std::min<size_t>(piece, 1 + state % (8u * cut));
      }
      Check(ADSRcvBytes(port, *parser, handler, f + at, piece), "handler stopped on a live connection");
      at += piece;
    }
  }

  int live = 0;
  for (int w = 0; w < kWatchedCount; ++w) {
    uint8_t got[4];
    const bool fresh = FreshNotificationSample(port, &p.units[kWatched[w].unit], kWatched[w].item, got);
    live += expected[w].live ? 1 : 0;
    Check(fresh == (expected[w].sample != nullptr), "a sample landed that should not, or one was lost");
    if (fresh) {
      Check(std::memcmp(got, expected[w].sample, kWatched[w].item.ByteSize) == 0, "sample bytes differ");
    }
  }
  Check(LiveNotifications(port) == live, "live notifications differ from the model");
  return 0;
}
