// Placeholder definitions until the host boundary lands; removed piece by piece.
#include <cstdarg>

#include "CADSApp.h"
#include "Dcb.h"
#include "Driver.h"
#include "HostServices.h"

// Holds the driver-wide data at fixed start values and answers host calls without touching their
// records or reading HostCallback. The error map has just its end marker, so a search stops at the
// first entry.
const ErrorMapEntry ErrorMap[] = {{-1, 0}};
DriverInfoRecord DriverInfo = {};
HostCallbackFn HostCallback = nullptr;
char DataDirectory[1024] = "\\";
int32_t IgnoreStartupErrors = 0;
int32_t WatchTime = 30000;
uint32_t GetQueuedTime(const DCB *) {
  return 0;
}
void SetQueuedTime(DCB *, uint32_t) {}
extern "C" void ORV_CDECL Driver(DCB *) {}
int32_t CompleteDCB(DCB *) {
  return 0;
}
// A literal, because DriverInfo is zero-filled here and its DriverName field would read as empty
// text.
const char *DriverName() {
  return "ORVANTE";
}
// -1 means refused, so there is no handle to arm or release.
int16_t HostTimerCreate(int32_t, HostTimerHandlerFn) {
  return -1;
}
void HostTimerArm(int16_t, int32_t) {}
void HostTimerRelease(int16_t) {}
uint32_t HostTimeStamp() {
  return 0;
}
uint32_t HostElapsedSince(uint32_t) {
  return 0;
}
CADSApp::~CADSApp() {}
bool CADSApp::InitInstance() {
  return true;
}
int CADSApp::ExitInstance() {
  return 0;
}
