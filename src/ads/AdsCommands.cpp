// The four ADS commands the driver uses, as thin callers of AdsSyncReqTcp.
#include "AdsCommands.h"

#include <cstring>

#include "AmsTcp.h"
#include "DeviceAnswers.h"
#include "HostServices.h"
#include "LittleEndian.h"
#include "PortContext.h"
#include "Statistics.h"
#include "Trace.h"

namespace {

// Index group, index offset and length: the request header of Read and Write,
// and the first 12 bytes of the Read/Write header.
void PutIndexHeader(uint8_t *header, uint32_t indexGroup, uint32_t indexOffset, uint32_t length) {
  PutLe32(header, indexGroup);
  PutLe32(header + 4, indexOffset);
  PutLe32(header + 8, length);
}

// The answer is only a snapshot taken without the port's lock. CloseAndShutdownSocket can empty
// the field right after it, so AdsSyncReqTcp and AdsTcpSend look at the socket again themselves.
bool Connected(PortContext *port) {
  return AtomicLoad(port->sdPLC) != platform::kNoSocket;
}

// Runs one read-type command and records how long it took in "Phys read time (ms)".
template <typename Exchange>
int32_t Timed(PortContext *port, Exchange exchange) {
  port->ReadStartTime = HostTimeStamp();
  // A missing connection gives kAdsErrAborted here, while a connection lost after this check shows
  // up as an error of AdsSyncReqTcp.
  const int32_t result = Connected(port) ? exchange() : kAdsErrAborted;
  // Recorded whatever the result, so failed and timed-out exchanges count too, and a skipped one
  // counts as almost no time.
  StatSet(port, kStatPhysReadTime, HostElapsedSince(port->ReadStartTime));
  return result;
}

}  // namespace

// The lock is held around the access to the unit's fields but not across the exchange: the receive
// thread needs it to hand over the answer, so holding it while waiting would end in a timeout.
bool GetAdsDeviceInfo(PortContext *port, UnitContext *unit) {
  {
    platform::LockGuard guard(Lock(port));
    // Emptied first, so that an earlier name does not show while the request runs or after it
    // fails.
    unit->DeviceName[0] = 0;
  }
  uint8_t info[kDeviceInfoSize] = {};
  uint32_t answerBytes = 0;
  const int32_t result = Timed(port, [&] {
    return AdsSyncReqTcp(port, unit, kAdsCmdReadDeviceInfo, nullptr, 0, nullptr, 0, info, sizeof info,
                         &answerBytes);
  });
  platform::LockGuard guard(Lock(port));
  // The answer is decoded only after a successful exchange; with any other result the version is
  // reset below instead of keeping an older one.
  if (result == 0 && DecodeDeviceInfo(info, answerBytes, &unit->adsVersion, unit->DeviceName)) {
    Trace(port, kTraceDeviceInfo, nullptr, 0,
          "GetAdsDeviceInfo: Result: Ok, adsVersion.version: %d, adsVersion.revision: %d, "
          "adsVersion.build: %d",
          unit->adsVersion.version, unit->adsVersion.revision, unit->adsVersion.build);
    return true;
  }
  unit->adsVersion = AdsVersion{0, 0, 0};
  Trace(port, kTraceDeviceInfo | kTraceFail, nullptr, 0,
        "GetAdsDeviceInfo: Result: Failed, adsVersion.version: %d, adsVersion.revision: %d, "
        "adsVersion.build: %d",
        0, 0, 0);
  return false;
}

int32_t AdsSyncReadRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup, uint32_t indexOffset,
                           uint32_t length, void *destination) {
  return Timed(port, [&] {
    uint8_t header[12];
    PutIndexHeader(header, indexGroup, indexOffset, length);
    // Success needs an answer of exactly length bytes; any other size turns into kAdsErrParamSize.
    return AdsSyncReqTcp(port, unit, kAdsCmdRead, header, sizeof header, nullptr, 0, destination, length,
                         nullptr);
  });
}

int32_t AdsSyncWriteRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup, uint32_t indexOffset,
                            uint32_t length, const void *data) {
  if (!Connected(port)) return kAdsErrAborted;
  uint8_t header[12];
  PutIndexHeader(header, indexGroup, indexOffset, length);
  // The data has to fit in the port's frame buffer behind the 38 frame header bytes and these 12,
  // otherwise kAdsErrParamSize comes back and nothing is sent.
  return AdsSyncReqTcp(port, unit, kAdsCmdWrite, header, sizeof header, data, length, nullptr, 0, nullptr);
}

namespace {
// Neither checks the connection nor takes the time, which lets the timed Read/Write and the
// untimed sum write share it.
int32_t ReadWrite(PortContext *port, UnitContext *unit, uint32_t indexGroup, uint32_t indexOffset,
                  uint32_t readLength, void *readDestination, uint32_t writeLength, const void *writeData) {
  uint8_t header[16];
  PutIndexHeader(header, indexGroup, indexOffset, readLength);
  PutLe32(header + 12, writeLength);
  return AdsSyncReqTcp(port, unit, kAdsCmdReadWrite, header, sizeof header, writeData, writeLength,
                       readDestination, readLength, nullptr);
}
}  // namespace

int32_t AdsSyncReadWriteRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup,
                                uint32_t indexOffset, uint32_t readLength, void *readDestination,
                                uint32_t writeLength, const void *writeData) {
  return Timed(port, [&] {
    return ReadWrite(port, unit, indexGroup, indexOffset, readLength, readDestination, writeLength,
                     writeData);
  });
}

int32_t AdsSyncSumWriteRequest(PortContext *port, UnitContext *unit, uint32_t count, void *results,
                               uint32_t writeLength, const void *writeData) {
  if (!Connected(port)) return kAdsErrAborted;
  // The index offset carries the number of writes. For 3 writes of 2 bytes each, writeLength is 3
  // * 12 + 6 = 42 and 12 result bytes are expected back.
  return ReadWrite(port, unit, kSumWriteIndexGroup, count, 4 * count, results, writeLength, writeData);
}
