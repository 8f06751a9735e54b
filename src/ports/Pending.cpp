// Placeholder definitions until ports and units land; removed piece by piece.
#include "OpenChannel.h"
#include "Parameters.h"
#include "PortContext.h"
#include "Registration.h"
#include "Units.h"

// Gives the driver inert answers to link against: the port and registration tables start zeroed, a
// port lookup yields null for every index, and registration reports false.
PortContext *PortTable[kMaxPorts] = {};
PortContext *PortContextFromHostMemory(void *memory) {
  return static_cast<PortContext *>(memory);
}
PortContext *PortLookup(int32_t) {
  return nullptr;
}
const char *const kDriverSection = "ORVANTE";
const char *GetParamString(PortContext *, const char *, const char *deflt) {
  return deflt;
}
// Port and key are ignored: a call with default 30 returns 30.
int32_t GetParamInt(PortContext *, const char *, int32_t deflt) {
  return deflt;
}
BoardTableType BoardTable = {};
RegisteredPortTableType RegisteredPortTable = {};
bool RegisterBoardsAndPorts(const RegistrationRecord *) {
  return false;
}
void ResetRegistration() {}
bool LocalAddressCheckFailed = false;
void OpenChannel(DCB *) {}
void OpenUnit(DCB *) {}
