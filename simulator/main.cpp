// orvante-plcsim: runs the PLC simulator until Ctrl-C or SIGTERM.
#include <asio/ip/address.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "PlcSimulator.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::atomic<bool> g_quit{false};

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_quit = true;
  return TRUE;
}
#else
void OnSignal(int) {
  g_quit = true;
}
#endif

constexpr int kExitBadOption = 2;
constexpr int kExitStartFailed = 1;

const char kUsage[] =
    "Usage: orvante-plcsim [options]\n"
    "An ADS device behind an AMS/TCP message router, for tests and demos.\n"
    "\n"
    "  --port N         TCP port to listen on (default 48898, 0: any free port)\n"
    "  --bind ADDR      address to listen on (default 127.0.0.1)\n"
    "  --name TEXT      device name for Read Device Info (at most 16 bytes are sent)\n"
    "  --version V.R.B  device version, revision and build (default 3.1.77)\n"
    "  --area-size N    bytes in each of the areas 0xF020, 0xF030, 0x4020 (default 65536)\n"
    "  --example-data   animate the demo values (see simulator/README.md)\n"
    "  --quiet          print no line per request\n"
    "  --help           show this text\n";

bool ParseUnsigned(const char *text, unsigned long max, unsigned long *value) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno || *end || v > max) return false;
  *value = v;
  return true;
}

bool ParseVersion(const std::string &text, plcsim::SimulatorConfig &config) {
  const size_t a = text.find('.');
  const size_t b = a == std::string::npos ? a : text.find('.', a + 1);
  if (b == std::string::npos) return false;
  unsigned long v, r, n;
  if (!ParseUnsigned(text.substr(0, a).c_str(), 255, &v) ||
      !ParseUnsigned(text.substr(a + 1, b - a - 1).c_str(), 255, &r) ||
      !ParseUnsigned(text.substr(b + 1).c_str(), 65535, &n))
    return false;
  config.Version = static_cast<uint8_t>(v);
  config.Revision = static_cast<uint8_t>(r);
  config.Build = static_cast<uint16_t>(n);
  return true;
}

int BadOption(const std::string &what) {
  std::cerr << "orvante-plcsim: " << what << "\n" << kUsage;
  return kExitBadOption;
}

const char *CommandName(uint16_t id) {
  switch (id) {
    case 1:
      return "ReadDeviceInfo";
    case 2:
      return "Read";
    case 3:
      return "Write";
    case 9:
      return "ReadWrite";
    default:
      return "Unknown";
  }
}

}  // namespace

int main(int argc, char **argv) {
  plcsim::SimulatorConfig config;
  bool exampleData = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--example-data") {
      exampleData = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg != "--port" && arg != "--bind" && arg != "--name" && arg != "--version" &&
               arg != "--area-size") {
      return BadOption("unknown option " + arg);
    } else if (!value) {
      return BadOption("missing value for " + arg);
    } else if (arg == "--port") {
      if (!ParseUnsigned(value, 65535, &n)) return BadOption("bad port '" + std::string(value) + "'");
      config.TcpPort = static_cast<uint16_t>(n);
      ++i;
    } else if (arg == "--bind") {
      std::error_code ec;
      asio::ip::make_address(value, ec);
      if (ec) return BadOption("bad bind address '" + std::string(value) + "'");
      config.BindAddress = value;
      ++i;
    } else if (arg == "--name") {
      config.DeviceName = value;
      ++i;
    } else if (arg == "--version") {
      if (!ParseVersion(value, config))
        return BadOption("bad version '" + std::string(value) + "' (want V.R.B)");
      ++i;
    } else if (arg == "--area-size") {
      if (!ParseUnsigned(value, plcsim::kMaxFrameLength, &n))
        return BadOption("bad area size '" + std::string(value) + "'");
      config.AreaSize = static_cast<uint32_t>(n);
      ++i;
    }
  }

  plcsim::PlcSimulator simulator(config);
  if (!quiet) {
    simulator.OnRequest([](const plcsim::RecordedRequest &r) {
      std::printf("conn %d: %s invoke %u group 0x%X offset %u read %u write %u\n", r.Connection,
                  CommandName(r.CommandId), r.InvokeId, r.IndexGroup, r.IndexOffset, r.ReadLength,
                  r.WriteLength);
      std::fflush(stdout);
    });
  }
  std::string error;
  if (!simulator.Start(&error)) {
    std::cerr << "orvante-plcsim: " << error << "\n";
    return kExitStartFailed;
  }
  if (exampleData) simulator.StartExampleData();
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#endif
  std::printf("listening on %s:%u\n", config.BindAddress.c_str(), static_cast<unsigned>(simulator.Port()));
  std::fflush(stdout);
  while (!g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  simulator.StopExampleData();
  simulator.Stop();
  return 0;
}
