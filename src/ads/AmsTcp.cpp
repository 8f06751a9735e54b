// AMS/TCP framing, the synchronous request with its single pending slot, and
// the two socket primitives of the transport.
#include "AmsTcp.h"

#include <cstring>

#include "AmsFrame.h"
#include "HostServices.h"
#include "LittleEndian.h"
#include "PortContext.h"
#include "Statistics.h"
#include "Trace.h"

namespace {

constexpr uint32_t kWaitSliceMs = 50;
// Yields of a requester that polls for its answer before it blocks.
constexpr int kAnswerSpins = 200;
// Yields of a requester that waits for the hand-over of an earlier answer to end.
constexpr int kHandOverSpins = 50;

// Fills the 38 header bytes of the port's frame buffer, the invoke id excepted.
void FillFrameHeader(PortContext *port, const UnitContext *unit, uint16_t commandId, uint32_t payloadLength) {
  uint8_t *f = port->TxFrame;
  std::memset(f, 0, kFrameHeaderSize);
  PutLe32(f + kTcpLengthOffset, kAmsHeaderSize + payloadLength);
  std::memcpy(f + kTargetNetIdOffset, unit->TargetNetId, 6);
  PutLe16(f + kTargetPortOffset, unit->TargetAmsPort);
  std::memcpy(f + kSourceNetIdOffset, port->LocalNetId, 6);
  PutLe16(f + kSourcePortOffset, port->LocalAmsPort);
  PutLe16(f + kCommandIdOffset, commandId);
  PutLe16(f + kStateFlagsOffset, kStateFlagsRequest);
  PutLe32(f + kDataLengthOffset, payloadLength);
  PutLe32(f + kErrorCodeOffset, 0);
}

// Returns the pending slot to idle. Taking the lock also waits for a receive
// thread that is still inside its hand-over.
int32_t EndRequest(PortContext *port, int32_t result) {
  platform::LockGuard guard(Lock(port));
  port->RspBuffer = nullptr;
  port->RspBufferSize = 0;
  return result;
}

}  // namespace

int32_t AdsSyncReqTcp(PortContext *port, UnitContext *unit, uint16_t commandId, const void *header,
                      uint32_t headerLength, const void *data, uint32_t dataLength, void *response,
                      uint32_t responseSize, uint32_t *responseBytes) {
  if (responseBytes != nullptr) *responseBytes = 0;
  if (AtomicLoad(port->sdPLC) == platform::kNoSocket) return kAdsErrDevice;
  platform::ManualEvent *event = port->RspEvent;
  if (event == nullptr) return kAdsErrDevice;  // no connection thread owns the slot

  if (header == nullptr) headerLength = 0;
  if (data == nullptr) dataLength = 0;
  uint32_t frameLength = kFrameHeaderSize;
  {
    platform::LockGuard guard(Lock(port));
    // Lengths are checked in 64 bits so that no sum can wrap below the limit.
    const uint64_t total = uint64_t{kFrameHeaderSize} + headerLength + dataLength;
    FillFrameHeader(port, unit, commandId, static_cast<uint32_t>(total - kFrameHeaderSize));
    std::memcpy(port->PendingTarget, unit->TargetNetId, 6);
    PutLe16(port->PendingTarget + 6, unit->TargetAmsPort);
    port->InvokeId = (port->InvokeId + 1) & 0x7FFF;
    PutLe32(port->TxFrame + kInvokeIdOffset, port->InvokeId);
    port->RspBuffer = static_cast<uint8_t *>(response);
    port->RspBufferSize = response != nullptr ? responseSize : 0;
    // The receive thread sets the event just after it releases the lock; a
    // hand-over of an earlier answer that has not got that far yet must not
    // wake this request. No new hand-over can start while the lock is held.
    // The Set is a few instructions away, so a few yields cover it; after
    // them the wait sleeps, which lets the receive thread run whatever the
    // priorities (a yield only gives way to threads of equal or higher ones).
    for (int spin = 0; AtomicLoad(port->HandOverBusy) != 0; ++spin) {
      platform::SleepMs(spin < kHandOverSpins ? 0 : 1);
    }
    event->Reset();

    if (headerLength != 0) {
      if (uint64_t{frameLength} + headerLength > kTxFrameSize) {
        return EndRequest(port, kAdsErrParamSize);
      }
      std::memcpy(port->TxFrame + frameLength, header, headerLength);
      frameLength += headerLength;
    }
    if (dataLength != 0) {
      if (uint64_t{frameLength} + dataLength > kTxFrameSize) {
        return EndRequest(port, kAdsErrParamSize);
      }
      std::memcpy(port->TxFrame + frameLength, data, dataLength);
      frameLength += dataLength;
    }
    AtomicStore(port->LastTxRxTime, HostTimeStamp());
    if (!AdsTcpSend(port, port->TxFrame, frameLength)) {
      return EndRequest(port, kAdsErrDevice);
    }
  }
  StatAdd(port, kStatTxPackets, 1);

  // Where the time to the answer counts, the requester first yields a while:
  // an answer that comes meanwhile costs no sleep and no wake-up.
  if (port->SpinForAnswer != 0) {
    for (int spin = 0; spin < kAnswerSpins && !event->Wait(0); ++spin) platform::SleepMs(0);
  }
  // The request ends TimeOut after its sending, unless its own answer is
  // arriving: the receive thread moves LastTxRxTime forward only for the bytes
  // of the answer to this request, never for unrelated frames.
  while (!event->Wait(kWaitSliceMs)) {
    if (HostElapsedSince(AtomicLoad(port->LastTxRxTime)) >= port->TimeOut) break;
    if (AtomicLoad(port->ShutdownThreads) != 0) break;
  }

  if (!event->Wait(0)) {
    Trace(port, kTraceFrames | kTraceFail, nullptr, 0, "AdsSyncReqTcp: Timed out waiting for %d bytes",
          static_cast<int>(responseSize));
    {
      platform::LockGuard guard(Lock(port));
      CloseAndShutdownSocket(port, &port->sdPLC);
      StatAdd(port, kStatRequestTimeouts, 1);
      StatAddTimeout(port);
    }
    return EndRequest(port, kAdsErrTimeout);
  }
  if (AtomicLoad(port->ShutdownThreads) != 0) return EndRequest(port, kAdsErrDevice);

  platform::LockGuard guard(Lock(port));
  // A receive thread that ends while the request waits stores 1792 here, so a
  // lost connection never reports the result of an earlier exchange.
  int32_t result = port->RspResult;
  if (responseBytes != nullptr) *responseBytes = port->RspBytes;
  if (result == 0 && port->RspBytes != responseSize) result = kAdsErrParamSize;
  return EndRequest(port, result);
}

bool AdsTcpSend(PortContext *port, const uint8_t *frame, uint32_t length) {
  const platform::SocketHandle s = AtomicLoad(port->sdPLC);
  if (s == platform::kNoSocket) return false;
  const int sent = platform::SocketSend(s, frame, static_cast<int>(length));
  if (sent >= 0 && static_cast<uint32_t>(sent) == length) {
    Trace(port, kTraceFrames, frame, static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length),
          "AdsTcpSend -> Sent %d bytes", static_cast<int>(length));
    StatAdd(port, kStatTxBytes, length);
    return true;
  }
  CloseAndShutdownSocket(port, &port->sdPLC);
  return false;
}

// The shutdown wakes a thread blocked in recv, send or connect on the socket,
// but the socket is not closed here: a closed socket's number may at once be
// given to a new socket, and a thread that has just read the field would then
// receive or send on that other connection. The socket is retired instead and
// closed by the connection thread once the receive thread has ended. PortLock
// is held from the take to the retirement, so the connection thread never
// finds a socket that has left its field but is not yet in the list.
void CloseAndShutdownSocket(PortContext *port, platform::SocketHandle *socketField) {
  platform::LockGuard guard(Lock(port));
  const platform::SocketHandle s = AtomicExchange(*socketField, platform::kNoSocket);
  if (s == platform::kNoSocket) return;
  platform::SocketShutdownBoth(s);
  if (port->RetiredCount >= kMaxRetiredSockets) {
    // Not reached by the driver (the connection thread empties the list after
    // every attempt, and an attempt makes one socket). The oldest entry belongs
    // to a connection that ended several retirements ago: close it.
    platform::SocketClose(port->RetiredSockets[0]);
    for (int i = 1; i < kMaxRetiredSockets; ++i) port->RetiredSockets[i - 1] = port->RetiredSockets[i];
    port->RetiredCount = kMaxRetiredSockets - 1;
  }
  port->RetiredSockets[port->RetiredCount++] = s;
  Trace(nullptr, kTraceConnection, nullptr, 0, "CloseAndShutdownSocket: Socket 0x%08x",
        static_cast<unsigned>(s));
}

void CloseRetiredSockets(PortContext *port) {
  platform::SocketHandle closing[kMaxRetiredSockets];
  int32_t count = 0;
  {
    platform::LockGuard guard(Lock(port));
    count = port->RetiredCount;
    for (int32_t i = 0; i < count; ++i) closing[i] = port->RetiredSockets[i];
    port->RetiredCount = 0;
  }
  for (int32_t i = 0; i < count; ++i) platform::SocketClose(closing[i]);
}

void ShutdownRetiredSockets(PortContext *port) {
  platform::LockGuard guard(Lock(port));
  for (int32_t i = 0; i < port->RetiredCount; ++i) platform::SocketShutdownBoth(port->RetiredSockets[i]);
}

int32_t RetiredSocketCount(PortContext *port) {
  platform::LockGuard guard(Lock(port));
  return port->RetiredCount;
}
