// The receive path in memory: any byte stream, cut into reads of any sizes,
// through the frame parser and the receive thread's frame handling (traces,
// statistics, the match with the pending request, the hand-over), with the
// pending slot armed for a request or idle. No socket, no thread.
//
// Input (shares its first three bytes with fuzz_receive, so the seeds of one
// serve the other):
//   byte 0   bit 0: a request is armed; bits 1-2: its command (Read Device
//            Info, Read, Write, Read/Write); bits 3 to 6 all set: trace to
//            a host function (formatting is slow, so only some of the
//            inputs trace: one in sixteen)
//   bytes 1-2 the response size a Read or Read/Write expects (at most 4096)
//   byte 3   bits 0-6: how the stream is cut into reads: 0 whole, else
//            pieces of 1 to 4 * value bytes chosen by a generator seeded from
//            it, for the first kCutReads reads; what is left after them comes
//            in one read; bit 7: keep only kSmallKeep data bytes of a frame,
//            so that small inputs reach the discard path of oversized frames
//   the rest: the stream.
// The cap on the reads bounds the work of one input: without it the fuzzer
// favours long streams cut byte by byte (every read adds hit counts), each
// costing hundreds of reads. Any frame can still be cut anywhere, as the
// fuzzer places it at the start of the stream. A traced input traces its
// first kTracedLines lines only, for the same reason: formatting a line is
// slower than parsing the bytes it describes.
// Checked against a model of the frame loop: the frames counted, the bytes,
// that only an answer that matches the request (invoke id, source, flags) is
// taken, what it hands over, that nothing is copied beyond the destination
// (AddressSanitizer sees a destination of exactly its size), and that the request's clock
// moves while its own answer's data is arriving, and otherwise only while a
// header that may still be its answer is arriving.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ADSRcvThread.h"
#include "AmsFrameParser.h"
#include "AmsTcp.h"
#include "FuzzReceiveFormat.h"
#include "FuzzSupport.h"
#include "HostServices.h"
#include "PendingRequest.h"
#include "Platform.h"
#include "PortContext.h"
#include "Statistics.h"
#include "Trace.h"

using namespace fuzzreceive;
using fuzzsupport::Check;

// The harness's own code (the model, the cutting, the checks) carries no
// coverage: the fuzzer's feedback and its per-run bookkeeping then count the
// driver's edges alone.
#define FUZZ_HARNESS __attribute__((no_sanitize("coverage")))

namespace {

constexpr size_t kFramesPrefixSize = kPrefixSize + 1;
constexpr uint8_t kFramesTrace = kModeTrace | 0x70;
constexpr uint8_t kCutSmallKeep = 0x80;
constexpr uint32_t kSmallKeep = 64;
constexpr int kCutReads = 64;
constexpr int kTracedLines = 24;

static_assert(kModelErrParamSize == kAdsErrParamSize, "the model's short-answer result is the driver's");

void ORV_CDECL CountedTraceSink(const char *text, const void *data, int32_t count);

// One port record for the whole run; each input starts from a clean slot.
struct Port {
  std::vector<unsigned char> memory = std::vector<unsigned char>(kPortContextAllocSize, 0);
  PortContext *port = nullptr;
  FUZZ_HARNESS Port() {
    port = PortContextFromHostMemory(memory.data());
    port->PortLock.construct();
    std::memcpy(port->PortName, "FUZZ", 5);
    port->sdConnect = platform::kNoSocket;
    port->RequestTimerHandle = -1;
    port->TimeOut = 10000;
    port->RspEvent = new platform::ManualEvent();
    // A socket that is never connected stands for the connection.
    port->sdPLC = platform::SocketCreateTcp();
    Check(port->sdPLC != platform::kNoSocket, "no socket");
  }
  FUZZ_HARNESS void Reset(bool trace) {
    std::memset(&port->Statistics, 0, sizeof port->Statistics);
    SetTrace(trace);
    tracedLines = 0;
  }
  FUZZ_HARNESS void SetTrace(bool on) {
    port->TraceLevel = on ? 0x7FFFFFFF : 0;
    port->HostTraceCallback = on ? CountedTraceSink : nullptr;
  }
  int tracedLines = 0;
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

// The request's destination: the first `size` bytes of one heap block of the
// largest size, with the rest of the block poisoned, so that AddressSanitizer
// catches a write even one byte beyond the destination (or before it: the
// block's own redzone) without a fresh allocation for every input.
class Destination {
 public:
  FUZZ_HARNESS uint8_t *Take(uint32_t size) {
    ASAN_UNPOISON_MEMORY_REGION(block_, kMaxResponseSize);
    ASAN_POISON_MEMORY_REGION(block_ + size, kMaxResponseSize - size);
    return size != 0 ? block_ : nullptr;
  }

 private:
  uint8_t *block_ = new uint8_t[kMaxResponseSize];
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::StartDriverOnce();
  TraceByteLimit = 65535;
  return 0;
}

extern "C" FUZZ_HARNESS int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < kFramesPrefixSize) return -1;
  const uint8_t mode = input[0];
  const bool armed = (mode & kModeRequest) != 0;
  const uint16_t command = CommandOf(mode);
  uint32_t responseSize = 0;
  if (command == 1) responseSize = 20;
  if (command == 2 || command == 9) responseSize = (input[1] | (input[2] << 8)) % (kMaxResponseSize + 1);
  const uint8_t cut = input[3] & static_cast<uint8_t>(~kCutSmallKeep);
  const bool smallKeep = (input[3] & kCutSmallKeep) != 0;
  const uint32_t keepLimit = smallKeep ? kSmallKeep : kRxDataKeepLimit;
  const uint8_t *stream = input + kFramesPrefixSize;
  const size_t streamLength = size - kFramesPrefixSize;

  Port &p = ThePort();
  p.Reset((mode & kFramesTrace) == kFramesTrace);
  PortContext *port = p.port;
  static Destination *block = new Destination();
  uint8_t *const response = block->Take(responseSize);
  if (response != nullptr) std::memset(response, 0xEE, responseSize);
  // An idle slot still has the last request's invoke id and target, but no
  // destination: an answer that matches them is handed to nobody.
  const uint32_t slotInvokeId = armed ? kFirstInvokeId : kFirstInvokeId + 1;
  uint8_t *destination = armed ? response : nullptr;
  rcvtest::ArmPendingRequest(port, kTargetNetId, kTargetPort, slotInvokeId, destination, responseSize);
  const uint32_t sent = HostTimeStamp() - 1000000;
  AtomicStore(port->LastTxRxTime, sent);

  const FrameLoopModel e =
      ModelFrameLoop(stream, streamLength, slotInvokeId, destination != nullptr, responseSize, keepLimit);
  bool mustMove = false;  // a read ended inside the data of the request's answer
  bool mayMove = false;   // a read ended inside a header that agrees with it
  {
    // The parsers live as long as the port, as in the receive thread, which
    // keeps its data buffer from frame to frame.
    static AmsFrameParser *parsers[2] = {
        new AmsFrameParser(port->RxTcpHeader, port->RxAmsHeader),
        new AmsFrameParser(port->RxTcpHeader, port->RxAmsHeader, kSmallKeep)};
    AmsFrameParser &parser = *parsers[smallKeep ? 1 : 0];
    parser.Restart();
    RcvFrameHandler handler(port);
    uint32_t state = cut * 2654435761u + 1;
    size_t at = 0;
    // The first alive and header range that does not end before `at`.
    size_t range = 0, headerRange = 0;
    for (int reads = 0; at < streamLength; ++reads) {
      size_t piece = streamLength - at;
      if (cut != 0 && reads < kCutReads) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        piece = std::min<size_t>(piece, 1 + state % (4u * cut));
      }
      Check(ADSRcvBytes(port, parser, handler, stream + at, piece), "handler stopped on a live connection");
      at += piece;
      // The ranges follow each other in stream order and do not overlap.
      while (range < e.aliveRanges.size() && e.aliveRanges[range].second <= at) ++range;
      if (range < e.aliveRanges.size() && at >= e.aliveRanges[range].first) mustMove = true;
      while (headerRange < e.headerRanges.size() && e.headerRanges[headerRange].second <= at) ++headerRange;
      if (headerRange < e.headerRanges.size() && at >= e.headerRanges[headerRange].first) mayMove = true;
    }
    Check(parser.DataCapacity() <= keepLimit, "data buffer grew beyond the keep limit");
  }

  Check(port->Statistics.Values[kStatRxPackets] == e.rxPackets, "Rx packets differ from the frames read");
  Check(port->Statistics.Values[kStatRxBytes] == streamLength, "Rx bytes differ from the bytes read");
  const bool moved = AtomicLoad(port->LastTxRxTime) != sent;
  Check(mustMove || mayMove || !moved, "the request's clock moved for bytes that are not its answer");
  Check(!mustMove || moved, "the request's own answer arriving did not keep it alive");
  const bool taken = port->RspEvent->Wait(0);
  Check(taken == (e.matches != 0), "an answer was taken that does not match, or a match was missed");
  if (taken) {
    Check(port->RspResult == e.result, "request result differs from the answer");
    Check(port->RspBytes == e.rspBytes, "response byte count differs from the answer");
    if (e.copied) {
      Check(std::memcmp(response, e.data, e.rspBytes) == 0, "response data differ from the answer");
    } else if (e.matches == 1) {
      for (uint32_t i = 0; i < responseSize; ++i) Check(response[i] == 0xEE, "data copied that did not fit");
    }
  }
  return 0;
}
