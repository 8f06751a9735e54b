#include "ResultCodes.h"

#include <cstdio>

namespace hostcli {

namespace {

// One table row. The strings are literals, so a pointer to a row or its text stays valid for the
// whole run.
struct Code {
  // As wide as the lookup argument, so nothing is cut off before comparing: 0x100000705 does not
  // match 1797 (0x705).
  int64_t Number;
  // For sockets this is the Winsock constant, for ADS a short phrase.
  const char *Name;
  // Printed after the name and a colon, which is why the rows start in lower case and have no full
  // stop.
  const char *Meaning;
};

// ADS result codes, as a device, a message router or the transport report them.
const Code kAdsResults[] = {
    {0, "no error", "the request succeeded"},
    {1, "router internal error", "the message router failed inside"},
    {4, "router mailbox full", "the router's queue is full: too many requests at once"},
    {6, "target port not found",
     "no ADS device listens on this AMS port of the target: check the unit address"},
    {7, "target machine not found",
     "the router knows no route to the target NetId: check the port's AMS NetId and the router's routes"},
    {8, "unknown command id", "the device does not know the command"},
    {11, "unknown AMS command", "the router does not know the command"},
    {13, "port not connected", "the AMS port is not connected"},
    {14, "invalid AMS length", "the frame's lengths do not agree"},
    {15, "invalid AMS NetId", "a NetId in the frame is not valid"},
    {18, "port disabled", "the AMS port is disabled"},
    {24, "invalid AMS port", "the AMS port is not valid"},
    {26, "TCP send error", "the router could not send on"},
    {27, "host unreachable", "the router cannot reach the target host"},
    {1280, "router: no locked memory", "the router has no memory left"},
    {1282, "router: mailbox full", "the router's queue is full"},
    {1285, "router: not initialised", "the router is not ready"},
    {1289, "router: invalid port", "the router refuses the AMS port"},
    {1290, "router: not activated", "the router is not running"},
    {1792, "general device error",
     "the device failed; the driver also reports 1792 when the connection ended while the request waited"},
    {1793, "service not supported", "the device does not offer this command"},
    {1794, "invalid index group", "the device has no data area with this index group: check the tag's type"},
    {1795, "invalid index offset",
     "the address lies outside the device's data area: check the tag's address, width and count"},
    {1796, "access not permitted", "reading or writing this area is not allowed"},
    {1797, "invalid size",
     "the lengths of the request do not fit (also the driver's answer to an answer of the wrong size)"},
    {1798, "invalid data", "the values of the request are not valid"},
    {1799, "device not ready", "the device is not in a state in which it answers (stopped, starting)"},
    {1800, "device busy", "the device is busy"},
    {1802, "out of memory", "the device has no memory left"},
    {1803, "invalid parameter", "a parameter of the request is not valid"},
    {1804, "not found", "the device does not have what was asked for"},
    {1808, "symbol not found", "no symbol of this name"},
    {1810, "invalid state", "the device is in a state in which it cannot do this"},
    {1816, "device not initialised", "the device is not initialised"},
    {1817, "time-out",
     "no answer came within the time-out (the driver reports 1817 after TimeOut ms of silence, then "
     "closes the connection)"},
    {1823, "request aborted", "the request was aborted"},
    {1827, "access denied", "the device refuses access"},
    {1828, "license missing", "a license on the device is missing"},
    {1856, "client error", "the ADS client failed"},
    {1861, "client time-out", "the client's time-out elapsed"},
    {1864, "client port not open", "the client's AMS port is not open"},
    {1872, "no AMS address", "no AMS address is set"},
};

// Windows-socket error numbers (the driver uses them on Linux too).
const Code kSocketErrors[] = {
    {10004, "WSAEINTR", "the call was interrupted"},
    {10013, "WSAEACCES", "permission denied: a firewall or the system refused the socket"},
    {10022, "WSAEINVAL", "an argument was not valid"},
    {10024, "WSAEMFILE", "too many open sockets"},
    {10035, "WSAEWOULDBLOCK", "the call would block"},
    {10038, "WSAENOTSOCK", "the handle is not a socket (it was closed)"},
    {10048, "WSAEADDRINUSE", "the local address is in use"},
    {10049, "WSAEADDRNOTAVAIL",
     "the address is not available on this computer (check LocalNetworkAddress and the router address)"},
    {10050, "WSAENETDOWN", "the network is down"},
    {10051, "WSAENETUNREACH", "no route to the network of the router address"},
    {10052, "WSAENETRESET", "the network dropped the connection"},
    {10053, "WSAECONNABORTED",
     "the connection was aborted on this side; a router that closes at once often has no route for this "
     "computer's NetId (LocalAmsAddress)"},
    {10054, "WSAECONNRESET", "the router or PLC reset the connection"},
    {10055, "WSAENOBUFS", "no buffer space left"},
    {10057, "WSAENOTCONN", "the socket is not connected"},
    {10058, "WSAESHUTDOWN", "the socket was shut down"},
    {10060, "WSAETIMEDOUT",
     "the router did not answer the connect in time: wrong address, the PLC is off, or a firewall drops it"},
    {10061, "WSAECONNREFUSED", "connection refused: the host answers but nothing listens on that TCP port"},
    {10064, "WSAEHOSTDOWN", "the host is down"},
    {10065, "WSAEHOSTUNREACH", "no route to the router's host"},
    {10093, "WSANOTINITIALISED", "the sockets library was not started"},
    {11001, "WSAHOST_NOT_FOUND", "the router's host name is not known to the name service"},
    {11002, "WSATRY_AGAIN", "the name service did not answer; try again"},
    {11004, "WSANO_DATA", "the host name has no IPv4 address"},
};

// N is deduced from the array, so a new row is searched without a count to maintain. Passing a
// plain pointer instead of the table would not compile.
template <size_t N>
const Code *Find(const Code (&table)[N], int64_t number) {
  for (const Code &c : table) {
    // The rows need no sorting. If a number were entered twice, the upper row would win and the
    // lower one would never be shown.
    if (c.Number == number) return &c;
  }
  // Null is the sign of a miss; the describing functions must test for it before they read Name or
  // Meaning.
  return nullptr;
}

}  // namespace

// Code 6 gives "6 (0x6) target port not found: " and then the meaning.
std::string DescribeAdsResult(int64_t code) {
  // The longest head is 20 characters of decimal, 4 of " (0x", 8 hex digits and the bracket: 33
  // plus the terminator.
  char head[64];
  // The mask limits the hex form to 32 bits, so -1 prints as "-1 (0xFFFFFFFF)" and not with
  // sixteen digits. The casts make the arguments fit %lld and %llX on platforms where int64_t is a
  // long.
  std::snprintf(head, sizeof head, "%lld (0x%llX)", static_cast<long long>(code),
                static_cast<unsigned long long>(code) & 0xFFFFFFFFull);
  // The search takes the unmasked code, so a value with higher bits set is reported as unknown
  // even if its hex part looks familiar.
  const Code *c = Find(kAdsResults, code);
  if (c == nullptr) return std::string(head) + " ADS result code not in this program's table";
  return std::string(head) + " " + c->Name + ": " + c->Meaning;
}

// Decimal only, without a hex form: 10054 gives "10054 WSAECONNRESET: the router or PLC reset the
// connection". A plain Linux errno such as 111 has no row and gets the fallback text.
std::string DescribeSocketError(int64_t code) {
  const Code *c = Find(kSocketErrors, code);
  if (c == nullptr) return std::to_string(code) + " socket error not in this program's table";
  return std::to_string(code) + " " + c->Name + ": " + c->Meaning;
}

// True for 0 as well, since the table has a row for success; a known code is therefore not always
// a failure.
bool IsKnownAdsResult(int64_t code) {
  return Find(kAdsResults, code) != nullptr;
}

// False for 0, because this table holds errors only.
bool IsKnownSocketError(int64_t code) {
  return Find(kSocketErrors, code) != nullptr;
}

}  // namespace hostcli
