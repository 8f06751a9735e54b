// Opening a port: finds the registered port, lays out its record in the host's
// memory, reads its parameters and addresses, registers its request timer and
// starts its connection thread.
#include "OpenChannel.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "ADSThread.h"
#include "CADSSymbol.h"
#include "CloseChannel.h"
#include "Driver.h"
#include "ErrorBox.h"
#include "HostServices.h"
#include "Notifications.h"
#include "Parameters.h"
#include "PortContext.h"
#include "PortLife.h"
#include "Registration.h"
#include "RequestTimer.h"
#include "Statistics.h"
#include "Trace.h"

bool LocalAddressCheckFailed = false;

namespace {

constexpr int kBatchReserve = 1024;
constexpr int kDetailSize = 512;

struct OpenResult {
  int32_t code = 0;
  char detail[kDetailSize] = "";
};

// First index whose PortTable entry is free and whose registered name matches,
// claimed for this open: two opens of one port at the same moment never get
// the same index.
int FindFreeRegisteredPort(const char *name) {
  for (int i = 0; i < RegisteredPortTable.Count && i < kMaxPorts; ++i) {
    if (NamesEqualNoCase(RegisteredPortTable.Entries[i].Name, name) && PortClaimIndex(i)) {
      return i;
    }
  }
  return -1;
}

void ReadPortParameters(PortContext *port) {
  port->UseAMSAddressAsDefaultIP = GetParamInt(port, "UseAMSAddressAsDefaultIP", 0) != 0 ? 1 : 0;
  port->TimeOut = static_cast<uint32_t>(GetParamInt(port, "TimeOut", DriverInfo.DefaultTimeOut));
  if (port->TimeOut < 10) port->TimeOut = 10;
  port->Delay = GetParamInt(port, "Delay", DriverInfo.DefaultDelay);
  port->MaxReadsPerRequest = GetParamInt(port, "MaxReadsPerRequest", 30);
  port->Retrys = GetParamInt(port, "Retrys", 0);
  port->MaxWritesPerRequest = GetParamInt(port, "MaxWritesPerRequest", 30);
  port->AllowIPAddressInCommentField = GetParamInt(port, "AllowIPAddressInCommentField", 0);
  port->ReconnectDelay = GetParamInt(port, "ReconnectDelay", 0);
  port->UseNotifications = GetParamInt(port, "UseNotifications", 0) != 0 ? 1 : 0;
  port->NotificationCycle = GetParamInt(port, "NotificationCycle", 100);
  if (port->NotificationCycle < 0) port->NotificationCycle = 0;
  port->NotificationMaxDelay = GetParamInt(port, "NotificationMaxDelay", 0);
  if (port->NotificationMaxDelay < 0) port->NotificationMaxDelay = 0;
  port->MaxNotifications = GetParamInt(port, "MaxNotifications", 500);
  port->NotificationIdle = GetParamInt(port, "NotificationIdle", 60000);
  port->ConnectTimeout = GetParamInt(port, "ConnectTimeout", 0);
}

// "a.b.c.d.e.f:port", filled from the left; what the text does not reach keeps
// 0.0.0.0.1.1 and AMS port 65534.
void ReadLocalAmsAddress(PortContext *port) {
  int v[6] = {0, 0, 0, 0, 1, 1};
  unsigned short amsPort = 65534;
  const char *text = GetParamString(port, "LocalAmsAddress", "");
  if (text != nullptr) {
    std::sscanf(text, "%d.%d.%d.%d.%d.%d:%hu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &amsPort);
  }
  for (int i = 0; i < 6; ++i) port->LocalNetId[i] = static_cast<uint8_t>(v[i] & 0xFF);
  port->LocalAmsPort = amsPort;
}

void CheckLocalNetId(PortContext *port, OpenResult *result) {
  const uint8_t *id = port->LocalNetId;
  if ((id[0] | id[1] | id[2] | id[3]) != 0 || LocalAddressCheckFailed) return;
  std::snprintf(result->detail, sizeof result->detail,
                "LocalAMSAddress in Nerovis.INI is missing or is miss-spelled (%s)?", port->PortName);
  result->code = kErrBadAmsAddress;
  LocalAddressCheckFailed = true;
}

// Target NetId from the special options, the router key and the router address.
void ReadTargetAndRouter(PortContext *port, const RegisteredPort &entry, OpenResult *result) {
  char options[256];
  CopyBounded(options, entry.SpecialOptions, sizeof options - 1);
  for (char *c = options; *c != '\0'; ++c) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
  port->SilentOption =
      (std::strstr(options, "-S") != nullptr || std::strstr(options, "/S") != nullptr) ? 1 : 0;

  const char *ams = std::strstr(options, "AMS");
  if (ams == nullptr) {
    std::snprintf(result->detail, sizeof result->detail, "Missing AMS in Ports Form - Special Opt field (%s)",
                  port->PortName);
    result->code = kErrBadAmsAddress;
    return;
  }
  int n[6] = {0, 0, 0, 0, 0, 0};
  if (std::sscanf(ams, "AMS%d.%d.%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) < 6) {
    std::snprintf(result->detail, sizeof result->detail, "Bad AMS in Ports Form - Special Opt field (%s)",
                  port->PortName);
    result->code = kErrBadAmsAddress;
    return;
  }
  uint8_t *t = port->TargetNetId;
  for (int i = 0; i < 6; ++i) t[i] = static_cast<uint8_t>(n[i] & 0xFF);
  std::snprintf(port->RouterKeyName, sizeof port->RouterKeyName, "AMS%d.%d.%d.%d.%d.%d", t[0], t[1], t[2],
                t[3], t[4], t[5]);
  CopyBounded(port->RouterAddress, GetParamString(port, port->RouterKeyName, ""),
              sizeof port->RouterAddress - 1);
  if (port->UseAMSAddressAsDefaultIP == 1 && port->RouterAddress[0] == '\0' && t[0] != 0 && t[3] != 0) {
    std::snprintf(port->RouterAddress, sizeof port->RouterAddress, "%d.%d.%d.%d", t[0], t[1], t[2], t[3]);
  }
  if (result->code == 0 && port->RouterAddress[0] == '\0') {
    std::snprintf(result->detail, sizeof result->detail,
                  "Missing remote Message Router IP in Nerovis.INI or in Ports Comment field (%s)", ams);
    result->code = kErrNoRouter;
  }
}

// Creates the batch, write-data and answer arrays with room for a full cycle
// or walk, so cycles and walks allocate nothing.
bool CreatePortArrays(PortContext *port) {
  port->BatchItems = new (std::nothrow) std::vector<CADSSymbol>();
  port->BatchDCBs = new (std::nothrow) std::vector<DCB *>();
  port->BatchWriteData = new (std::nothrow) std::vector<uint8_t>();
  port->Answers = new (std::nothrow) std::vector<DetachedAnswer>();
  if (port->BatchItems == nullptr || port->BatchDCBs == nullptr || port->BatchWriteData == nullptr ||
      port->Answers == nullptr || !CreateNotifications(port)) {
    FreePortArrays(port);
    return false;
  }
  try {
    port->BatchItems->reserve(kBatchReserve);
    port->BatchDCBs->reserve(kBatchReserve);
    port->BatchWriteData->reserve(kSumReadBufferSize);
    port->Answers->reserve(kBatchReserve);
  } catch (...) {
    FreePortArrays(port);
    return false;
  }
  return true;
}

// The port goes live: arrays, statistics names, references, connection
// thread, PortTable entry, then the first arm of the timer. A thread that
// cannot be started undoes all of it.
void GoLive(PortContext *port, int index, OpenResult *result) {
  // Without its work event the connection thread could not wait for work and
  // would spin: the port does not open.
  if (!port->WorkEvent.get().Ready() || !port->RcvEvent.get().Ready()) {
    std::snprintf(result->detail, sizeof result->detail, "Cannot create the work event (%s)", port->PortName);
    result->code = kErrConnectionFailed;
    return;
  }
  if (!CreatePortArrays(port)) {
    std::snprintf(result->detail, sizeof result->detail, "Out of memory for the request batch (%s)",
                  port->PortName);
    result->code = kErrConnectionFailed;
    return;
  }
  FillStatisticsNames(port);
  PortBeginOpen(port, index);
  if (!StartADSThread(port)) {
    PortOpenFailed(port);
    FreePortArrays(port);
    std::snprintf(result->detail, sizeof result->detail, "Cannot start the connection thread (%s)",
                  port->PortName);
    result->code = kErrConnectionFailed;
    return;
  }
  // The first arm is made with a reference held: a close that another host
  // thread sends as soon as the entry is set cannot release the timer before it.
  PortAddThreadRef(port);
  PortGoLive(port);
  HostTimerArm(port->RequestTimerHandle, port->Delay);
  PortDropThreadRef(port);
}

// Whatever the host's memory holds (a port closed before, never zero-filled),
// the open starts from zero: the record and the unit array.
void ClearPortMemory(PortContext *port, const PortOpenRecord *record) {
  std::memset(static_cast<void *>(port), 0, sizeof *port);
  if (record->Units != nullptr && record->UnitSlots > 0) {
    std::memset(record->Units, 0, static_cast<size_t>(record->UnitSlots) * sizeof(UnitContext));
  }
}

// Everything of the open from the port's record on; the code is 0 when the port is open.
void OpenRegisteredPort(DCB *dcb, const PortOpenRecord *record, PortContext *port, int index,
                        OpenResult *result) {
  ClearPortMemory(port, record);
  port->UnitSlots = record->Units != nullptr ? record->UnitSlots : 0;
  port->Units = static_cast<UnitContext *>(record->Units);
  CopyBounded(port->PortName, record->PortName, sizeof port->PortName - 1);
  dcb->PortIndex = static_cast<int16_t>(index);
  port->PortLock.construct();
  port->WorkEvent.construct();
  port->RcvEvent.construct();
  ReadTraceSettings(port);
  ReadPortParameters(port);
  ReadLocalAmsAddress(port);
  CopyBounded(port->LocalNetworkAddress, GetParamString(port, "LocalNetworkAddress", ""),
              sizeof port->LocalNetworkAddress - 1);
  AtomicStore(port->sdPLC, platform::kNoSocket);
  AtomicStore(port->sdConnect, platform::kNoSocket);
  port->RequestTimerHandle = HostTimerCreate(index, RequestTimer);
  port->RateWindowStart = HostTimeStamp();
  CheckLocalNetId(port, result);
  ReadTargetAndRouter(port, RegisteredPortTable.Entries[index], result);
  if (port->RequestTimerHandle == -1) result->code = kErrTimerRefused;
  if (result->code == 0) GoLive(port, index, result);
  if (result->code != 0) ReleaseTimer(port);
}

}  // namespace

void OpenChannel(DCB *dcb) {
  OpenResult result;
  const PortOpenRecord *record = static_cast<const PortOpenRecord *>(dcb->DataArea);
  const char *name = record != nullptr ? record->PortName : "";
  const int index = record != nullptr && record->PortMemory != nullptr ? FindFreeRegisteredPort(name) : -1;
  PortContext *port = nullptr;
  if (index < 0) {
    result.code = kErrNoFreePort;
  } else {
    port = PortContextFromHostMemory(record->PortMemory);
    OpenRegisteredPort(dcb, record, port, index, &result);
  }
  dcb->DriverError = result.code;
  if (result.code != 0) {
    Trace(port, kTraceStartStop | kTraceFail, nullptr, 0, "OpenChannel: %s", result.detail);
    CloseTraceFile();
    ErrorBox("%s : Error 0x%lx on opening '%s'. %s", DriverName(), static_cast<unsigned long>(result.code),
             name, result.detail);
    // The lock of a port that did not open is destroyed again: nothing uses it.
    if (port != nullptr) {
      port->PortLock.destroy();
      port->WorkEvent.destroy();
      port->RcvEvent.destroy();
      PortUnclaimIndex(index);
    }
  }
  CompleteDCB(dcb);
}
