/*
 * Maps the driver's numeric error codes and the host status values to short names and one-line
 * meanings. Both error lookups go through Find over one constant table, and DescribeDriverError
 * joins number, name and meaning. There is no mutable state, so calls need no order.
 */
#include "DriverErrors.h"

namespace hostcli {

namespace {

struct ErrorEntry {
  int32_t Code;
  const char *Name;
  const char *Meaning;
};

// The names appear as they stand in plain lines, the table and the JSON error_name, so renaming
// one changes the output. Codes must be unique because Find returns the first match. Some codes
// cover several conditions, which the meaning then lists.
const ErrorEntry kErrors[] = {
    {0, "Ok", "success"},
    {15, "NotSupported", "command not supported, or a request the driver does not handle"},
    {16, "TimerRefused", "the host refused to create the port's timer"},
    {17, "NoFreePort", "no registered port of that name is free (unknown name or already open)"},
    {18, "PortNotOpen", "the request names no open port"},
    {21, "WatchtimeTimeout", "the request waited longer than the watch limit"},
    {22, "BadUnitAddress", "the unit address is not a decimal number (the ADS port)"},
    {23, "ConnectionFailed",
     "the port is disconnected (ConnectionFailed) or the device failed (RequestHasFailed)"},
    {24, "BadDataType",
     "a device version or name read needs raw type 7 (DeviceVersionBadDataType, DeviceNameBadDataType)"},
    {26, "UnitTableFull", "the port's unit array is full"},
    {30, "NoRouterAddress", "no message router address is configured for the port (key AMS<netid>)"},
    {32, "RequestFailed",
     "the request failed in the work cycle (DataTypeDoesNotExist, TooBigDataBlock, ReadRequestFailed, "
     "DataBufferIsMissing or SingleWriteRequestFailed)"},
    {33, "UnitNotOpen", "the request names a unit that is not open"},
    {35, "BadAmsAddress",
     "the port's AMS addresses are missing or malformed (LocalAmsAddress, options AMS...)"},
};

const ErrorEntry *Find(int32_t code) {
  for (const ErrorEntry &e : kErrors) {
    if (e.Code == code) return &e;
  }
  return nullptr;
}

}  // namespace

// Returns text with static lifetime and never null, so callers can append it directly and must not
// free it.
const char *DriverErrorName(int32_t code) {
  const ErrorEntry *e = Find(code);
  return e != nullptr ? e->Name : "Unknown";
}

const char *DriverErrorMeaning(int32_t code) {
  const ErrorEntry *e = Find(code);
  return e != nullptr ? e->Meaning : "an error code the driver does not document";
}

// Any other value comes back as its number, so 5 gives "5".
std::string HostStatusName(int16_t status) {
  if (status == 0) return "Ok";
  if (status == kHostStatusFailed) return "Failed";
  if (status == kHostStatusCancelled) return "Cancelled";
  return std::to_string(status);
}

// For a code outside the table, such as 99, this gives "99 Unknown: an error code the driver does
// not document".
std::string DescribeDriverError(int32_t code) {
  return std::to_string(code) + " " + DriverErrorName(code) + ": " + DriverErrorMeaning(code);
}

}  // namespace hostcli
