// The port's own AMS address (parameter LocalAmsAddress) and the target NetId
// of the port's special options, through the real port open (command 1 of
// Driver) with a generated parameter file and registration:
//   byte 0   mode: bit 0 LocalAmsAddress is configured; the value 0xA5 also
//            configures a router (so the port can open; it is closed again)
//   then     the LocalAmsAddress text, a line feed, the special options.
// Every open is answered exactly once with one of the documented codes, the
// texts it stores stay terminated, the router key is built from the stored
// NetId, and a port that opened closes again.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Driver.h"
#include "DriverHarness.h"
#include "FuzzSupport.h"
#include "OpenChannel.h"
#include "PortContext.h"
#include "Registration.h"

using fuzzsupport::Check;
using testsupport::CompletionTracker;

namespace {

constexpr uint8_t kModeLocalAddress = 1;
constexpr uint8_t kModeCanOpen = 0xA5;

std::string Upper(std::string s) {
  for (char &c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::StartDriverOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return -1;
  const uint8_t mode = data[0];
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  rest = rest.substr(0, rest.find('\0'));
  const size_t split = rest.find('\n');
  std::string local = rest.substr(0, split);
  const std::string options = split == std::string::npos ? "" : rest.substr(split + 1);
  for (char &c : local) {
    if (c == '\r') c = ' ';
  }

  testsupport::IniFile ini(fuzzsupport::StartDriverOnce());
  ini.Driver("TraceToLogFile", "0").Driver("IgnoreStartupErrors", "1");
  if (mode & kModeLocalAddress) ini.Driver("LocalAmsAddress", local);
  if (mode == kModeCanOpen)
    ini.Driver("UseAMSAddressAsDefaultIP", "1").Driver("AMS1.2.3.4.5.6", "127.0.0.1:1");
  ini.Apply();

  const testsupport::HostSession session(Driver);
  static const bool initialised = (session.Initialise(), true);
  (void)initialised;
  ResetRegistration();
  LocalAddressCheckFailed = false;
  testsupport::RegistrationBuilder registration;
  registration.Board("B1").Port("P1", "B1", options);
  Check(session.Register(registration.Record()) == 0, "registration of one port failed");

  testsupport::PortMemory memory = session.NewPortMemory(2);
  auto open = session.OpenPort("P1", memory);
  const int32_t code = open->DriverError();
  Check(CompletionTracker::Count(open->Dcb()) == 1, "port open not answered exactly once");
  Check(code == 0 || code == 16 || code == 30 || code == 35, "port open answered with an unexpected code");

  const PortContext *port = PortContextFromHostMemory(memory.Port());
  Check(fuzzsupport::Terminated(port->RouterKeyName, sizeof port->RouterKeyName),
        "RouterKeyName unterminated");
  Check(fuzzsupport::Terminated(port->RouterAddress, sizeof port->RouterAddress),
        "RouterAddress unterminated");
  Check(fuzzsupport::Terminated(port->PortName, sizeof port->PortName), "PortName unterminated");
  const std::string upper = Upper(options.substr(0, 255));
  if (upper.find("AMS") == std::string::npos) Check(code == 35, "special options without AMS accepted");
  if (code != 35 && port->RouterKeyName[0] != '\0') {
    const uint8_t *t = port->TargetNetId;
    char key[64];
    std::snprintf(key, sizeof key, "AMS%d.%d.%d.%d.%d.%d", t[0], t[1], t[2], t[3], t[4], t[5]);
    Check(std::strcmp(key, port->RouterKeyName) == 0, "router key not built from the stored NetId");
  }
  if (code == 0) {
    const int16_t index = open->PortIndex();
    Check(PortLookup(index) != nullptr, "open port missing from the port table");
    Check(session.ClosePort(index) == 0, "close of an open port failed");
    Check(PortLookup(index) == nullptr, "closed port left in the port table");
  } else {
    for (int i = 0; i < kMaxPorts; ++i)
      Check(PortLookup(i) == nullptr, "failed open left a port table entry");
  }
  return 0;
}
