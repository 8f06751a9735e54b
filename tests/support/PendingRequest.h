// Puts a port's pending-request slot into the state AdsSyncReqTcp leaves it in
// once its frame is sent (armed, waiting), without a socket: for the in-memory
// tests and fuzz targets of the receive path.
#pragma once

#include <cstdint>
#include <cstring>

#include "LittleEndian.h"
#include "Platform.h"
#include "PortContext.h"

namespace rcvtest {

inline void ArmPendingRequest(PortContext *port, const uint8_t targetNetId[6], uint16_t targetPort,
                              uint32_t invokeId, uint8_t *response, uint32_t responseSize) {
  platform::LockGuard guard(Lock(port));
  std::memcpy(port->PendingTarget, targetNetId, 6);
  PutLe16(port->PendingTarget + 6, targetPort);
  port->InvokeId = invokeId;
  port->RspBuffer = response;
  port->RspBufferSize = response != nullptr ? responseSize : 0;
  port->RspBytes = 0;
  port->RspResult = 0;
  port->RspEvent->Reset();
}

}  // namespace rcvtest
