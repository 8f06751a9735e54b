// The receive thread: the only reader of a connected socket. It takes the
// stream apart frame by frame and hands the answer of the outstanding request
// to the requester.
#include "ADSRcvThread.h"

#include <cstdlib>
#include <cstring>

#include "ADSThread.h"
#include "AmsFrame.h"
#include "AmsTcp.h"
#include "HostServices.h"
#include "LittleEndian.h"
#include "PortContext.h"
#include "PortLife.h"
#include "Statistics.h"
#include "Trace.h"

namespace {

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

uint16_t TraceLength(uint32_t length) {
  return static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length);
}

bool ShouldStop(PortContext *port) {
  return AtomicLoad(port->StopRcvThread) != 0 || AtomicLoad(port->ShutdownThreads) != 0 ||
         AtomicLoad(port->sdPLC) == platform::kNoSocket;
}

struct AmsHeaderFields {
  uint16_t CommandId, StateFlags;
  uint32_t DataLength, ErrorCode, InvokeId;
};

AmsHeaderFields ParseAmsHeader(const uint8_t *h) {
  AmsHeaderFields f;
  f.CommandId = GetLe16(h + AmsHeaderOffset(kCommandIdOffset));
  f.StateFlags = GetLe16(h + AmsHeaderOffset(kStateFlagsOffset));
  f.DataLength = GetLe32(h + AmsHeaderOffset(kDataLengthOffset));
  f.ErrorCode = GetLe32(h + AmsHeaderOffset(kErrorCodeOffset));
  f.InvokeId = GetLe32(h + AmsHeaderOffset(kInvokeIdOffset));
  return f;
}

// Under PortLock: does the frame answer the outstanding request?
bool MatchesPending(PortContext *port, const AmsHeaderFields &f) {
  return f.InvokeId == port->InvokeId && f.StateFlags == kStateFlagsResponse &&
         std::memcmp(port->RxAmsHeader + AmsHeaderOffset(kSourceNetIdOffset), port->PendingTarget, 8) == 0;
}

// Under PortLock: copies the response data to the requester.
void CopyAnswer(PortContext *port, const AmsHeaderFields &f, const uint8_t *data) {
  port->RspBytes = 0;
  port->RspResult = f.DataLength >= 4 ? static_cast<int32_t>(GetLe32(data)) : kAdsErrParamSize;
  const uint32_t skip = SkipCount(f.CommandId);
  if (AtomicLoad(port->sdPLC) != platform::kNoSocket && port->RspBuffer != nullptr && f.DataLength >= skip) {
    port->RspBytes = f.DataLength - skip;
    // Data that does not fit is not copied; RspBytes still tells the requester
    // how much arrived, and it fails with a size error.
    if (port->RspBytes != 0 && port->RspBufferSize >= port->RspBytes) {
      std::memcpy(port->RspBuffer, data + skip, port->RspBytes);
    }
  }
}

// Hands a frame that answers the outstanding request to the requester. The
// event is set after PortLock is released, so the woken requester does not
// block at once on the lock this thread still holds; HandOverBusy keeps the
// requester from arming its next request before that Set has happened.
void HandOver(PortContext *port, const AmsHeaderFields &f, const uint8_t *data) {
  {
    platform::LockGuard guard(Lock(port));
    if (!MatchesPending(port, f)) return;
    CopyAnswer(port, f, data);
    AtomicStore(port->HandOverBusy, 1);
  }
  port->RspEvent->Set();
  AtomicStore(port->HandOverBusy, 0);
}

// Reads one frame and hands it over when it answers the outstanding request.
// False when the thread must end at once (the data of a frame could not be
// taken in, or the socket is gone).
bool ReceiveFrame(PortContext *port, uint8_t *&rxData, uint32_t &rxCapacity) {
  if (!AdsTcpRcv(port, port->RxTcpHeader, kAmsTcpHeaderSize)) return true;
  const uint32_t tcpLength = GetLe32(port->RxTcpHeader + kTcpLengthOffset);
  Trace(port, kTraceFrames, port->RxTcpHeader, kAmsTcpHeaderSize, "ADSRcvThread: recv AMSTCPHEADER (Len:%d)",
        static_cast<int>(tcpLength));
  // A length too short for an AMS header: the next bytes are read as the next
  // AMS/TCP header.
  if (tcpLength < kAmsHeaderSize) return true;
  if (!AdsTcpRcv(port, port->RxAmsHeader, kAmsHeaderSize)) return true;
  const AmsHeaderFields f = ParseAmsHeader(port->RxAmsHeader);
  Trace(port, kTraceFrames, port->RxAmsHeader, kAmsHeaderSize,
        "ADSRcvThread: recv AMSHEADER (CmdId:0x%04x/Err:%d/Inv:%d/Len:%d/Flgs:0x%04x)", f.CommandId,
        static_cast<int>(f.ErrorCode), static_cast<int>(f.InvokeId), static_cast<int>(f.DataLength),
        f.StateFlags);
  if (f.DataLength != 0) {
    if (!ADSRcv(rxData, rxCapacity, f.DataLength) ||
        !AdsTcpRcv(port, rxData, static_cast<int32_t>(f.DataLength))) {
      return false;
    }
    Trace(port, kTraceFrames, rxData, TraceLength(f.DataLength),
          "ADSRcvThread: recv ADS Data (%d bytes): ", static_cast<int>(f.DataLength));
  }
  StatAdd(port, kStatRxPackets, 1);
  if (AtomicLoad(port->sdPLC) == platform::kNoSocket) return false;

  HandOver(port, f, rxData);
  return true;
}

}  // namespace

void ADSRcvThread(PortContext *port) {
  PortThreadBegins(port);
  const int32_t tableSlot = PortTableSlot(port);
  uint8_t *rxData = nullptr;
  uint32_t rxCapacity = 0;
  while (!ShouldStop(port)) {
    if (!ReceiveFrame(port, rxData, rxCapacity)) {
      AtomicStore(port->StopRcvThread, 1);
      // The rest of the frame stays unread, so the stream cannot be followed
      // any further: close it, and the connection thread builds a new one.
      CloseAndShutdownSocket(port, &port->sdPLC);
      break;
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
    std::free(rxData);
    port->RspEvent->Set();
  }
  // The connection thread may be waiting for work: the connection has ended.
  SignalWork(port);
  AtomicStore(port->RcvThreadRunning, 0);
  PortThreadEnds(tableSlot);
}

bool AdsTcpRcv(PortContext *port, void *buffer, int32_t length) {
  if (length <= 0) return false;
  if (AtomicLoad(port->sdPLC) == platform::kNoSocket) return false;
  uint8_t *bytes = static_cast<uint8_t *>(buffer);
  std::memset(bytes, 0, static_cast<size_t>(length));
  int32_t received = 0;
  while (received < length) {
    // Read afresh on every call: a socket closed by another thread ends the loop.
    const platform::SocketHandle s = AtomicLoad(port->sdPLC);
    const int n =
        s == platform::kNoSocket ? -1 : platform::SocketRecv(s, bytes + received, length - received);
    if (n <= 0) {
      if (AtomicLoad(port->ShutdownThreads) == 0) {
        Trace(port, kTraceFrames | kTraceFail, nullptr, 0,
              "ADSThread: recv failed (socket was closed - router table bad or timeout?)");
        Trace(port, kTraceFrames | kTraceFail, nullptr, 0, "ADSThread: Excpected %d but got only %d bytes",
              static_cast<int>(length), static_cast<int>(received));
        CloseAndShutdownSocket(port, &port->sdPLC);
      }
      return false;
    }
    received += n;
    Trace(port, kTraceFrames, nullptr, 0,
          "AdsTcpRcv: Number of bytes for complete response: %d, Rx this loop: %d, Rx so far: %d",
          static_cast<int>(length), n, static_cast<int>(received));
    StatAdd(port, kStatRxBytes, static_cast<uint32_t>(n));
    AtomicStore(port->LastTxRxTime, HostTimeStamp());
  }
  return true;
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
