// The receive thread: the only reader of a connected socket. It reads as much
// as the socket has, the frame parser takes the stream apart, and the answer of
// the outstanding request is handed to the requester.
#include "ADSRcvThread.h"

#include <cstdlib>
#include <cstring>

#include "AmsFrame.h"
#include "AmsTcp.h"
#include "HostServices.h"
#include "LittleEndian.h"
#include "NotificationStream.h"
#include "PortContext.h"
#include "PortLife.h"
#include "Statistics.h"
#include "Trace.h"

namespace {

// The longest wait of the receive thread between connections before it looks
// at the port again without being woken.
constexpr uint32_t kRcvIdleCheckMs = 60000;

// Response bytes in front of the returned data: the result, and for reads the
// returned-length field.
uint32_t SkipCount(uint16_t commandId) {
  switch (commandId) {
    case kAdsCmdReadDeviceInfo:
    case kAdsCmdWrite:
      return 4;
    case kAdsCmdRead:
    case kAdsCmdReadWrite:
      return 8;
    default:
      return 0;
  }
}
// The largest head any answer carries in front of its data.
constexpr uint32_t kMaxSkip = 8;

uint16_t TraceLength(uint32_t length) {
  return static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length);
}

bool ShouldStop(PortContext *port) {
  return AtomicLoad(port->StopRcvThread) != 0 || AtomicLoad(port->ShutdownThreads) != 0 ||
         AtomicLoad(port->sdPLC) == platform::kNoSocket;
}

// Under PortLock: does the frame answer the outstanding request?
bool MatchesPending(PortContext *port, const AmsHeaderFields &f) {
  return f.InvokeId == port->InvokeId && f.StateFlags == kStateFlagsResponse &&
         std::memcmp(port->RxAmsHeader + AmsHeaderOffset(kSourceNetIdOffset), port->PendingTarget, 8) == 0;
}

// Under PortLock: copies the response data to the requester. `kept` data
// bytes are at `data`; a frame longer than that was oversized and cannot fit
// any destination.
void CopyAnswer(PortContext *port, const AmsHeaderFields &f, const uint8_t *data, uint32_t kept) {
  port->RspBytes = 0;
  port->RspResult = f.DataLength >= 4 ? static_cast<int32_t>(GetLe32(data)) : kAdsErrParamSize;
  const uint32_t skip = SkipCount(f.CommandId);
  if (AtomicLoad(port->sdPLC) != platform::kNoSocket && port->RspBuffer != nullptr && f.DataLength >= skip) {
    port->RspBytes = f.DataLength - skip;
    // Data that does not fit is not copied; RspBytes still tells the requester
    // how much arrived, and it fails with a size error.
    if (port->RspBytes != 0 && port->RspBufferSize >= port->RspBytes && f.DataLength <= kept) {
      std::memcpy(port->RspBuffer, data + skip, port->RspBytes);
    }
  }
}

// Hands a frame that answers the outstanding request to the requester. The
// event is set after PortLock is released, so the woken requester does not
// block at once on the lock this thread still holds; HandOverBusy keeps the
// requester from arming its next request before that Set has happened.
void HandOver(PortContext *port, const AmsHeaderFields &f, const uint8_t *data, uint32_t kept) {
  {
    platform::LockGuard guard(Lock(port));
    if (!MatchesPending(port, f)) return;
    CopyAnswer(port, f, data, kept);
    if (f.CommandId == kAdsCmdAddDeviceNotification && port->Notifications != nullptr) {
      port->Notifications->OnAddAnswer(data, f.DataLength <= kept ? f.DataLength : 0);
    }
    AtomicStore(port->HandOverBusy, 1);
  }
  port->RspEvent->Set();
  AtomicStore(port->HandOverBusy, 0);
}

// The data of the frame being received belongs to the outstanding request's
// answer, and no more of it than that request can take: its arrival keeps the
// request alive. Unrelated frames, frames that only announce themselves and
// answers too long for their request never do.
void KeepAnswerAlive(PortContext *port, const AmsHeaderFields &f) {
  platform::LockGuard guard(Lock(port));
  if (MatchesPending(port, f) && uint64_t{f.DataLength} <= uint64_t{port->RspBufferSize} + kMaxSkip) {
    AtomicStore(port->LastTxRxTime, HostTimeStamp());
  }
}

// Whether a little-endian 32-bit field of which the first `known` bytes
// (0 to 4) are at `field` can still hold a value from `low` to `high`.
bool FieldCanHold(const uint8_t *field, uint32_t known, uint64_t low, uint64_t high) {
  if (known == 0) return true;
  if (known > 4) known = 4;
  uint64_t value = 0;
  for (uint32_t i = 0; i < known; ++i) value |= uint64_t{field[i]} << (8 * i);
  if (known == 4) return value >= low && value <= high;
  // The smallest value from `low` on whose low bytes are the known ones.
  const uint64_t step = uint64_t{1} << (8 * known);
  const uint64_t smallest = value >= low ? value : value + (low - value + step - 1) / step * step;
  return smallest <= high;
}

uint32_t KnownBytes(uint32_t in, uint32_t at, uint32_t size) {
  return in <= at ? 0 : (in - at < size ? in - at : size);
}

// Under PortLock: the first `in` bytes of the frame header (TCP header, then
// AMS header) agree with an answer to the outstanding request: the source
// address, state flags and invoke id byte by byte, the two lengths (as far as
// their bytes are in) within what the request can take, and equal to each
// other once both are in.
bool HeaderAgrees(PortContext *port, uint32_t in) {
  uint8_t header[kFrameHeaderSize];
  std::memcpy(header, port->RxTcpHeader, kAmsTcpHeaderSize);
  std::memcpy(header + kAmsTcpHeaderSize, port->RxAmsHeader, kAmsHeaderSize);
  uint8_t expected[kFrameHeaderSize] = {};
  std::memcpy(expected + kSourceNetIdOffset, port->PendingTarget, 8);
  PutLe16(expected + kStateFlagsOffset, kStateFlagsResponse);
  PutLe32(expected + kInvokeIdOffset, port->InvokeId);
  const struct {
    uint32_t at, size;
  } fixed[] = {{kSourceNetIdOffset, 8}, {kStateFlagsOffset, 2}, {kInvokeIdOffset, 4}};
  for (const auto &field : fixed) {
    for (uint32_t i = field.at; i < field.at + field.size && i < in; ++i) {
      if (header[i] != expected[i]) return false;
    }
  }
  const uint64_t most = uint64_t{port->RspBufferSize} + kMaxSkip;
  if (!FieldCanHold(header + kTcpLengthOffset, KnownBytes(in, kTcpLengthOffset, 4), kAmsHeaderSize,
                    kAmsHeaderSize + most) ||
      !FieldCanHold(header + kDataLengthOffset, KnownBytes(in, kDataLengthOffset, 4), 0, most)) {
    return false;
  }
  if (in >= kErrorCodeOffset &&
      GetLe32(header + kDataLengthOffset) + uint64_t{kAmsHeaderSize} != GetLe32(header + kTcpLengthOffset)) {
    return false;
  }
  return true;
}

}  // namespace

void RcvFrameHandler::KeepHeaderAlive(uint32_t in) {
  platform::LockGuard guard(Lock(port_));
  if (headerSpentFor_ == port_->InvokeId + 1 || !HeaderAgrees(port_, in)) return;
  headerKept_ = true;
  AtomicStore(port_->LastTxRxTime, HostTimeStamp());
}

void RcvFrameHandler::EndHeader(bool answer) {
  if (!headerKept_) return;
  headerKept_ = false;
  if (answer) return;
  platform::LockGuard guard(Lock(port_));
  headerSpentFor_ = port_->InvokeId + 1;
}

bool RcvFrameHandler::OnTcpHeader(const uint8_t *tcpHeader, uint32_t tcpLength) {
  Trace(port_, kTraceFrames, tcpHeader, kAmsTcpHeaderSize, "ADSRcvThread: recv AMSTCPHEADER (Len:%d)",
        static_cast<int>(tcpLength));
  if (tcpLength < kAmsHeaderSize) EndHeader(false);
  // A length too short for an AMS header: the next bytes are read as the next
  // AMS/TCP header.
  return tcpLength >= kAmsHeaderSize || !ShouldStop(port_);
}

void RcvFrameHandler::OnAmsHeader(const uint8_t *amsHeader, const AmsHeaderFields &f) {
  Trace(port_, kTraceFrames, amsHeader, kAmsHeaderSize,
        "ADSRcvThread: recv AMSHEADER (CmdId:0x%04x/Err:%d/Inv:%d/Len:%d/Flgs:0x%04x)", f.CommandId,
        static_cast<int>(f.ErrorCode), static_cast<int>(f.InvokeId), static_cast<int>(f.DataLength),
        f.StateFlags);
  if (headerKept_) {
    platform::LockGuard guard(Lock(port_));
    EndHeader(MatchesPending(port_, f));
  }
}

void RcvFrameHandler::OnOversizedFrame(const AmsHeaderFields &f) {
  Trace(port_, kTraceFrames | kTraceFail, nullptr, 0,
        "ADSRcvThread: Frame announces %u data bytes, more than any answer (%u); discarding it (Inv:%u)",
        f.DataLength, kRxDataKeepLimit, f.InvokeId);
}

void RcvFrameHandler::OnPieceBytes(uint32_t pieceLength, uint32_t count, uint32_t soFar) {
  Trace(port_, kTraceFrames, nullptr, 0,
        "AdsTcpRcv: Number of bytes for complete response: %d, Rx this loop: %d, Rx so far: %d",
        static_cast<int>(pieceLength), static_cast<int>(count), static_cast<int>(soFar));
}

bool RcvFrameHandler::OnFrame(const uint8_t *, const AmsHeaderFields &f, const uint8_t *data, uint32_t kept) {
  if (f.DataLength != 0) {
    Trace(port_, kTraceFrames, data, TraceLength(kept),
          "ADSRcvThread: recv ADS Data (%d bytes): ", static_cast<int>(f.DataLength));
  }
  StatAdd(port_, kStatRxPackets, 1);
  if (AtomicLoad(port_->sdPLC) == platform::kNoSocket) return false;
  // A device's own Device Notification, on a port that asked for them.
  if (f.CommandId == kAdsCmdDeviceNotification && f.StateFlags == kStateFlagsRequest &&
      port_->Notifications != nullptr) {
    port_->Notifications->OnDeviceNotification(port_->RxAmsHeader + AmsHeaderOffset(kSourceNetIdOffset), data,
                                               f.DataLength, kept);
    return !ShouldStop(port_);
  }
  HandOver(port_, f, data, kept);
  return !ShouldStop(port_);
}

void RcvFrameHandler::OnBufferFailure(uint32_t) {
  broken_ = true;
}

bool ADSRcvBytes(PortContext *port, AmsFrameParser &parser, RcvFrameHandler &handler, const uint8_t *bytes,
                 size_t length) {
  StatAdd(port, kStatRxBytes, static_cast<uint32_t>(length));
  if (!parser.Feed(bytes, length, handler)) return false;
  if (parser.InFrameData()) {
    KeepAnswerAlive(port, parser.Fields());
  } else if (parser.HeaderBytesIn() > 0) {
    handler.KeepHeaderAlive(parser.HeaderBytesIn());
  }
  return true;
}

void ReceiveConnection(PortContext *port) {
  {
    AmsFrameParser parser(port->RxTcpHeader, port->RxAmsHeader);
    RcvFrameHandler handler(port);
    uint8_t readBuffer[kRxReadSize];
    while (!ShouldStop(port)) {
      const int32_t n = AdsTcpRcv(port, readBuffer, kRxReadSize, parser);
      if (n <= 0) break;
      if (!ADSRcvBytes(port, parser, handler, readBuffer, static_cast<size_t>(n))) {
        if (handler.Broken()) {
          AtomicStore(port->StopRcvThread, 1);
          // The rest of the frame stays unread, so the stream cannot be followed
          // any further: close it, and the connection thread builds a new one.
          CloseAndShutdownSocket(port, &port->sdPLC);
        }
        break;
      }
    }
  }
  {
    platform::LockGuard guard(Lock(port));
    // A request still waiting learns that the connection is gone; an answer
    // already handed over (event set) is left as it is.
    if (!port->RspEvent->Wait(0)) {
      port->RspBytes = 0;
      port->RspResult = kAdsErrDevice;
    }
    port->RspEvent->Set();
  }
  // The connection thread may be waiting for work: the connection has ended.
  SignalWork(port);
  AtomicStore(port->RcvThreadRunning, 0);
}

// The thread lives from the port's open to its close and serves each
// connection the connection thread hands it (RcvThreadRunning set, RcvEvent
// signalled). Started by the open, never by a driver thread: a thread created
// while the host unloads the library could not start before the library is
// gone (on Windows the unload holds the loader lock, which a starting thread
// needs).
void ADSRcvThread(PortContext *port) {
  const int32_t tableSlot = PortThreadBegins(port);
  for (;;) {
    port->RcvEvent.get().Reset();
    // A connection handed over is served even when the port closes meanwhile:
    // the serving ends at once then, and the connection thread learns that it
    // has ended.
    if (AtomicLoad(port->RcvThreadRunning) != 0) {
      ReceiveConnection(port);
      continue;
    }
    if (AtomicLoad(port->ShutdownThreads) != 0) break;
    port->RcvEvent.get().Wait(kRcvIdleCheckMs);
  }
  PortThreadEnds(tableSlot);
  // The very last touch of the port: the connection thread, which holds the
  // port until then, waits for it.
  AtomicStore(port->RcvThreadAlive, 0);
}

int32_t AdsTcpRcv(PortContext *port, uint8_t *buffer, int32_t length, const AmsFrameParser &parser) {
  if (length <= 0) return 0;
  // Read afresh on every call: a socket closed by another thread ends the loop.
  const platform::SocketHandle s = AtomicLoad(port->sdPLC);
  if (s == platform::kNoSocket) return 0;
  const int n = platform::SocketRecv(s, buffer, length);
  if (n > 0) return n;
  if (AtomicLoad(port->ShutdownThreads) == 0) {
    Trace(port, kTraceFrames | kTraceFail, nullptr, 0,
          "ADSThread: recv failed (socket was closed - router table bad or timeout?)");
    Trace(port, kTraceFrames | kTraceFail, nullptr, 0, "ADSThread: Excpected %d but got only %d bytes",
          static_cast<int>(parser.PieceLength()), static_cast<int>(parser.PieceSoFar()));
    CloseAndShutdownSocket(port, &port->sdPLC);
  }
  return 0;
}

bool ADSRcv(uint8_t *&buffer, uint32_t &capacity, uint32_t size) {
  if (capacity >= size) return true;
  // A length this large comes from a broken or hostile peer: it is neither
  // allocated nor received into a smaller buffer.
  if (size >= kMaxRxDataLength) {
    Trace(nullptr, kTraceFail, nullptr, 0, "ADSRcv: Refused to allocate %u bytes (limit %u bytes)", size,
          kMaxRxDataLength - 1);
    return false;
  }
  void *grown = std::realloc(buffer, size);
  if (grown == nullptr) {
    Trace(nullptr, kTraceFail, nullptr, 0, "ADSRcv: Out of memory allocating %d bytes",
          static_cast<int>(size));
    return false;
  }
  buffer = static_cast<uint8_t *>(grown);
  capacity = size;
  return true;
}
