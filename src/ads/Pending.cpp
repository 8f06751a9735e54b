// Placeholder definitions until the ADS transport lands; removed piece by piece.
#include "ADSRcvThread.h"
#include "ADSThread.h"
#include "AdsCommands.h"
#include "AmsTcp.h"

// Does no network I/O and starts no thread: the synchronous request answers 1792, the read and
// write requests answer 1823, and the bool functions answer false. Nothing is shared between the
// calls. Output arguments, such as the response buffer and its byte count, stay as the caller left
// them, so test the result before using them.
int32_t AdsSyncReqTcp(PortContext *, UnitContext *, uint16_t, const void *, uint32_t, const void *, uint32_t,
                      void *, uint32_t, uint32_t *) {
  return kAdsErrDevice;
}
bool AdsTcpSend(PortContext *, const uint8_t *, uint32_t) {
  return false;
}
void CloseAndShutdownSocket(platform::SocketHandle *) {}
void ADSRcvThread(PortContext *) {}
bool AdsTcpRcv(PortContext *, void *, int32_t) {
  return false;
}
bool ADSRcv(uint8_t *&, uint32_t &, uint32_t) {
  return false;
}
bool GetAdsDeviceInfo(PortContext *, UnitContext *) {
  return false;
}
int32_t AdsSyncReadRequest(PortContext *, UnitContext *, uint32_t, uint32_t, uint32_t, void *) {
  return kAdsErrAborted;
}
int32_t AdsSyncWriteRequest(PortContext *, UnitContext *, uint32_t, uint32_t, uint32_t, const void *) {
  return kAdsErrAborted;
}
int32_t AdsSyncReadWriteRequest(PortContext *, UnitContext *, uint32_t, uint32_t, uint32_t, void *, uint32_t,
                                const void *) {
  return kAdsErrAborted;
}
void ADSThread(PortContext *) {}
// False tells the caller that no thread was started for this port.
bool StartADSThread(PortContext *) {
  return false;
}
bool ResolveAddress(const char *, platform::Ipv4Endpoint *, uint16_t) {
  return false;
}
