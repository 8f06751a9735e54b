// orvante-plcsim: runs the PLC simulator until Ctrl-C, SIGTERM or "quit",
// with its faults, its own NetId, a run/stop state and a request log set on
// the command line and changed while it runs by commands on standard input.
#include <asio/ip/address.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvanteVersion.h"
#include "PlcSimulator.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Turns command-line options into a simulator configuration, a standing fault and a list of error
// ranges, then runs the simulator until g_quit is set. The option parsers report failure by
// returning false, and main answers that with the usage text and an exit code. Once started, three
// parties share the simulator: main waiting on g_quit, a detached thread reading commands, and the
// request callback that writes the log and queues periodic drops. g_quit is atomic because signal
// handlers and the command thread set it while main polls it.
std::atomic<bool> g_quit{false};

#ifdef _WIN32
// Returning TRUE marks the event as handled; otherwise Windows would go on to the default handler,
// which ends the process before main can stop the simulator.
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_quit = true;
  return TRUE;
}
#else
// Does nothing but set the flag, since little else is allowed in a signal handler. The wait loop
// in main notices it within about 100 ms and does the shutdown.
void OnSignal(int) {
  g_quit = true;
}
#endif

// Scripts can tell a wrong command line (2) from a log file or listener that could not be opened
// (1).
constexpr int kExitBadOption = 2;
constexpr int kExitStartFailed = 1;

const char kUsage[] =
    "Usage: orvante-plcsim [options]\n"
    "An ADS device behind an AMS/TCP message router, for tests, demos and rehearsing failures.\n"
    "\n"
    "  --port N          TCP port to listen on (default 48898, 0: any free port)\n"
    "  --bind ADDR       address to listen on (default 127.0.0.1)\n"
    "  --name TEXT       device name for Read Device Info (at most 16 bytes are sent)\n"
    "  --device-version V.R.B  device version, revision and build (default 3.1.77; also\n"
    "                    --version V.R.B)\n"
    "  --area-size N     bytes in each of the areas 0xF020, 0xF030, 0x4020 (default 65536)\n"
    "  --example-data    animate the demo values (see simulator/README.md)\n"
    "  --netid A.B.C.D.E.F  answer only requests for this NetId; others get AMS error 7 (target\n"
    "                    machine not found) and no data, as a router without that route answers\n"
    "Faults:\n"
    "  --delay MS        answer every request MS milliseconds late\n"
    "  --drop            answer no request (they are still read and logged)\n"
    "  --drop-every N    leave every N-th request unanswered\n"
    "  --close-after N   close each connection after answering its N-th request\n"
    "  --ads-error CODE@GROUP[:FIRST[-LAST]]  answer requests that touch the offsets FIRST..LAST\n"
    "                    of index group GROUP with ADS result CODE (repeatable; e.g. 1795@0x4020:100-199)\n"
    "  --refuse          refuse connections (the listener is closed) until 'listen'\n"
    "  --wrong-source    answer from another AMS address (the source NetId's last byte + 1)\n"
    "  --wrong-port      answer from the right NetId but the AMS port + 1\n"
    "  --ams-error CODE  answers carry CODE in the AMS header's error field\n"
    "  --router-error CODE  answer as a router that cannot deliver: AMS error CODE, no data\n"
    "  --duplicate       send every answer twice\n"
    "  --stale           send an answer with the previous invoke id before each answer\n"
    "  --short-error     error answers carry the 4-byte result alone\n"
    "  --chatter KIND[:MS]  send unasked frames every MS ms: unsolicited, zero-length or slow\n"
    "  --stopped[=CODE]  start stopped: reads and writes get CODE (default 1799, device not ready)\n"
    "Device notifications:\n"
    "  --max-notifications N[:CODE]  hold at most N notifications over all connections (default\n"
    "                    550); further adds get CODE (default 1814, no more notification handles)\n"
    "  --refuse-notifications CODE@GROUP[:FIRST[-LAST]]  adds touching the range get CODE (repeatable)\n"
    "  --notification-fault KIND[:N]  every N-th sending (default every one) misbehaves: unknown-handle,\n"
    "                    wrong-size, truncated (counts overrun the length) or give-up (a sample without "
    "data)\n"
    "  --mute-notifications  send no notification frames until the command 'unmute'\n"
    "Request log:\n"
    "  --log FILE        append one line per request to FILE (default: standard output)\n"
    "  --quiet           no request log\n"
    "  --version         the program's version\n"
    "  --help            show this text\n"
    "\n"
    "Commands on standard input while it runs: run, stop, refuse, listen, drop (close every\n"
    "connection), mute, unmute (notification frames), status, quit.\n";

// Base 0 lets strtoul choose the notation: "0x4020" gives 16416, and a leading zero means octal,
// so "010" gives 8. A leading sign is refused because strtoul would turn "-1" into a huge value.
// On failure *value keeps what it held.
bool ParseUnsigned(const char *text, unsigned long max, unsigned long *value) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  char *end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old error would make a
  // good number fail.
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 0);
  // *end catches trailing text such as "12x". Where unsigned long has 32 bits, a max of 0xFFFFFFFF
  // can't be exceeded by v, and only errno reveals the overflow.
  if (errno || *end || v > max) return false;
  *value = v;
  return true;
}

bool ParseVersion(const std::string &text, plcsim::SimulatorConfig &config) {
  const size_t a = text.find('.');
  // Without a first dot, b takes over npos, so the single check below covers both missing dots.
  // For "3.1.77" a is 1 and b is 3.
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

bool ParseNetId(const std::string &text, uint8_t netId[6]) {
  size_t start = 0;
  for (int i = 0; i < 6; ++i) {
    const size_t dot = text.find('.', start);
    // The first five parts must be followed by a dot and the sixth must not: "1.2.3.4.5" fails at
    // i = 4, "1.2.3.4.5.6.7" at i = 5. Bytes parsed before a failure are already in netId, so a
    // caller must not use it after false.
    if ((i < 5) != (dot != std::string::npos)) return false;
    unsigned long n;
    if (!ParseUnsigned(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start).c_str(),
                       255, &n))
      return false;
    netId[i] = static_cast<uint8_t>(n);
    start = dot + 1;
  }
  return true;
}

// unsolicited | zero-length | slow, optionally :MS (the period).
bool ParseChatter(const std::string &text, plcsim::Chatter *chatter) {
  // With no colon this is npos, and substr(0, npos) then takes the whole text as the kind.
  const size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  if (kind == "unsolicited") {
    chatter->Kind = plcsim::ChatterKind::Unsolicited;
  } else if (kind == "zero-length") {
    chatter->Kind = plcsim::ChatterKind::ZeroLength;
  } else if (kind == "slow") {
    chatter->Kind = plcsim::ChatterKind::SlowSender;
  } else {
    return false;
  }
  // The period already in the struct stays unless the text gives one: "slow" keeps the default of
  // 100 ms, "slow:50" sets 50. Zero and anything above an hour are refused, but Kind has already
  // been changed by then.
  unsigned long ms = chatter->PeriodMs;
  if (colon != std::string::npos && (!ParseUnsigned(text.substr(colon + 1).c_str(), 3600000, &ms) || ms == 0))
    return false;
  chatter->PeriodMs = static_cast<uint32_t>(ms);
  return true;
}

// unknown-handle | wrong-size | truncated | give-up, optionally :N (every N-th sending).
bool ParseNotificationFault(const std::string &text, plcsim::NotificationFaultKind *kind, uint32_t *every) {
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  if (name == "unknown-handle") {
    *kind = plcsim::NotificationFaultKind::UnknownHandle;
  } else if (name == "wrong-size") {
    *kind = plcsim::NotificationFaultKind::WrongSampleSize;
  } else if (name == "truncated") {
    *kind = plcsim::NotificationFaultKind::Truncated;
  } else if (name == "give-up") {
    *kind = plcsim::NotificationFaultKind::GiveUp;
  } else {
    return false;
  }
  unsigned long n = 1;
  if (colon != std::string::npos &&
      (!ParseUnsigned(text.substr(colon + 1).c_str(), 0xFFFFFFFFul, &n) || n == 0))
    return false;
  *every = static_cast<uint32_t>(n);
  return true;
}

// N[:CODE]
bool ParseNotificationLimit(const std::string &text, plcsim::SimulatorConfig &config) {
  const size_t colon = text.find(':');
  unsigned long n, code = static_cast<unsigned long>(config.NotificationLimitError);
  if (!ParseUnsigned(text.substr(0, colon).c_str(), 0xFFFFFFFFul, &n)) return false;
  if (colon != std::string::npos &&
      (!ParseUnsigned(text.substr(colon + 1).c_str(), 0x7FFFFFFFul, &code) || code == 0))
    return false;
  config.MaxNotifications = static_cast<uint32_t>(n);
  config.NotificationLimitError = static_cast<int32_t>(code);
  return true;
}

// First and Last are both included; the defaults cover every offset of the group.
struct ErrorRange {
  uint32_t Group = 0, First = 0, Last = 0xFFFFFFFFu;
  int32_t Code = 0;
};

// CODE@GROUP[:FIRST[-LAST]]
bool ParseErrorRange(const std::string &text, ErrorRange *range) {
  // "1795@0x4020:100-199" gives code 1795, group 0x4020 and offsets 100 to 199. With ":100" alone
  // only offset 100 is hit, and without a colon the whole group is.
  const size_t at = text.find('@');
  if (at == std::string::npos) return false;
  // The search starts at the '@', so a colon before it stays in the code part and makes that fail
  // to parse.
  const size_t colon = text.find(':', at);
  unsigned long code, group, first = 0, last = 0xFFFFFFFFul;
  // Code 0 is refused because AddAdsErrorRange takes it as a request to remove a range.
  if (!ParseUnsigned(text.substr(0, at).c_str(), 0xFFFFFFFFul, &code) || code == 0) return false;
  if (!ParseUnsigned(
          text.substr(at + 1, colon == std::string::npos ? std::string::npos : colon - at - 1).c_str(),
          0xFFFFFFFFul, &group))
    return false;
  if (colon != std::string::npos) {
    const std::string offsets = text.substr(colon + 1);
    const size_t dash = offsets.find('-');
    if (!ParseUnsigned(offsets.substr(0, dash).c_str(), 0xFFFFFFFFul, &first)) return false;
    // Makes a single offset a range of one; a dash overwrites it with the second number.
    last = first;
    if (dash != std::string::npos && !ParseUnsigned(offsets.substr(dash + 1).c_str(), 0xFFFFFFFFul, &last))
      return false;
    if (last < first) return false;
  }
  range->Code = static_cast<int32_t>(code);
  range->Group = static_cast<uint32_t>(group);
  range->First = static_cast<uint32_t>(first);
  range->Last = static_cast<uint32_t>(last);
  return true;
}

// Hands back the exit code so that main can print the problem and leave in one return statement.
int BadOption(const std::string &what) {
  std::cerr << "orvante-plcsim: " << what << "\n" << kUsage;
  return kExitBadOption;
}

std::string NetIdText(const uint8_t *n) {
  // Six numbers of up to three digits, five dots and the terminator need at most 24 bytes.
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u.%u.%u", n[0], n[1], n[2], n[3], n[4], n[5]);
  return b;
}

std::string Clock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Taken from the same now as the seconds, so both parts of the time belong to one instant.
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
#ifdef _WIN32
  // Both variants fill a caller's buffer instead of the static one of std::localtime, which
  // threads would share. Their argument orders are reversed.
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec, ms);
  return b;
}

// The request log: one line per request, to a file or standard output.
class RequestLog {
 public:
  bool Open(const std::string &path) {
    // Append mode keeps the lines of earlier runs. If Open is never called, Write falls back to
    // standard output.
    file_.open(path, std::ios::app);
    return static_cast<bool>(file_);
  }
  void Write(const std::string &line) {
    // Keeps lines whole when requests are logged from more than one thread.
    std::lock_guard<std::mutex> hold(lock_);
    if (file_.is_open()) {
      file_ << line << "\n";
      // Flushed per line so that the log can be followed live and nothing is left in the buffer
      // when main ends through _Exit, which runs no destructors.
      file_.flush();
    } else {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }

 private:
  std::mutex lock_;
  std::ofstream file_;
};

std::string Describe(const plcsim::RecordedRequest &r) {
  char b[256];
  std::snprintf(b, sizeof b,
                "conn %d: %s invoke %u from %s:%u to %s:%u group 0x%X offset %u read %u write %u",
                r.Connection, plcsim::AdsCommandName(r.CommandId).c_str(), r.InvokeId,
                NetIdText(r.Source.NetId).c_str(), r.Source.Port, NetIdText(r.Target.NetId).c_str(),
                r.Target.Port, r.IndexGroup, r.IndexOffset, r.ReadLength, r.WriteLength);
  std::string out = b;
  if (!r.SumEntries.empty()) out += " (sum read of " + std::to_string(r.SumEntries.size()) + " items)";
  if (r.CommandId == 7) out += " handle " + std::to_string(r.NotificationHandle);
  return out;
}

// Commands on standard input; the end of the input only ends the reading.
void ReadCommands(plcsim::PlcSimulator &simulator, int32_t stoppedResult) {
  std::string line;
  while (!g_quit && std::getline(std::cin, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "run") {
      simulator.SetRunning(true);
      std::printf("running\n");
    } else if (line == "stop") {
      simulator.SetRunning(false, stoppedResult);
      std::printf("stopped: reads and writes get ADS result %d\n", stoppedResult);
    } else if (line == "refuse") {
      simulator.RefuseConnections(true);
      std::printf("refusing connections\n");
    } else if (line == "listen") {
      simulator.RefuseConnections(false);
      std::printf("listening again\n");
    } else if (line == "drop") {
      simulator.DropConnections();
      std::printf("connections closed\n");
    } else if (line == "mute" || line == "unmute") {
      simulator.MuteNotifications(line == "mute");
      std::printf("%s\n", line == "mute" ? "notifications muted" : "notifications sent again");
    } else if (line == "status") {
      const plcsim::TrafficCounts traffic = simulator.Traffic();
      std::printf(
          "%s, %d open connection(s), %zu request(s), %d notification(s), %llu notification frame(s)\n",
          simulator.Running() ? "running" : "stopped", simulator.OpenConnections(), simulator.RequestCount(),
          simulator.ActiveNotifications(), static_cast<unsigned long long>(traffic.NotificationFrames));
    } else if (line == "quit") {
      g_quit = true;
    } else if (!line.empty()) {
      std::printf("commands: run, stop, refuse, listen, drop, mute, unmute, status, quit\n");
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  plcsim::SimulatorConfig config;
  bool exampleData = false, quiet = false, refuse = false, wrongSource = false, stopped = false, drop = false;
  bool ownNetId = false;
  uint8_t netId[6] = {};
  plcsim::Fault standing;
  unsigned long delayMs = 0, dropEvery = 0, closeAfter = 0;
  int32_t stoppedResult = plcsim::kAdsDeviceNotReady;
  std::vector<ErrorRange> ranges, notifyRefusals;
  plcsim::NotificationFaultKind notifyFault = plcsim::NotificationFaultKind::None;
  uint32_t notifyFaultEvery = 1;
  bool mute = false;
  std::string logPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string inlineValue;
    const size_t eq = arg.find('=');
    const bool hasInline = arg.rfind("--", 0) == 0 && eq != std::string::npos;
    if (hasInline) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // --version alone is the program's version; followed by a value it is the
    // device's version, as before --device-version was its name.
    if (arg == "--version" && !hasInline && (i + 1 >= argc || argv[i + 1][0] == '-')) {
      std::cout << "orvante-plcsim " ORVANTE_VERSION "\n";
      return 0;
    }
    if (arg == "--version") arg = "--device-version";
    const bool flag = arg == "--help" || arg == "-h" || arg == "--example-data" || arg == "--quiet" ||
                      arg == "--refuse" || arg == "--wrong-source" || arg == "--drop" || arg == "--stopped" ||
                      arg == "--duplicate" || arg == "--stale" || arg == "--wrong-port" ||
                      arg == "--short-error" || arg == "--mute-notifications";
    if (flag && hasInline && arg != "--stopped") return BadOption(arg + " takes no value");
    const char *value = hasInline ? inlineValue.c_str() : (i + 1 < argc ? argv[i + 1] : nullptr);
    const int used = hasInline ? 0 : 1;
    unsigned long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--example-data") {
      exampleData = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--refuse") {
      refuse = true;
    } else if (arg == "--wrong-source") {
      wrongSource = true;
    } else if (arg == "--drop") {
      drop = true;
    } else if (arg == "--duplicate") {
      standing.Duplicate = true;
    } else if (arg == "--stale") {
      standing.StaleFirst = true;
    } else if (arg == "--wrong-port") {
      standing.WrongPort = true;
    } else if (arg == "--short-error") {
      standing.ShortErrorAnswer = true;
    } else if (arg == "--mute-notifications") {
      mute = true;
    } else if (arg == "--stopped") {
      stopped = true;
      if (hasInline) {
        if (!ParseUnsigned(value, 0x7FFFFFFFul, &n) || n == 0)
          return BadOption("bad result code '" + inlineValue + "' for --stopped");
        stoppedResult = static_cast<int32_t>(n);
      }
    } else if (!flag && arg != "--port" && arg != "--bind" && arg != "--name" && arg != "--device-version" &&
               arg != "--area-size" && arg != "--netid" && arg != "--delay" && arg != "--drop-every" &&
               arg != "--close-after" && arg != "--ads-error" && arg != "--log" && arg != "--ams-error" &&
               arg != "--router-error" && arg != "--chatter" && arg != "--max-notifications" &&
               arg != "--refuse-notifications" && arg != "--notification-fault") {
      return BadOption("unknown option " + arg);
    } else if (!value || !*value) {
      return BadOption("missing value for " + arg);
    } else if (arg == "--port") {
      if (!ParseUnsigned(value, 65535, &n)) return BadOption("bad port '" + std::string(value) + "'");
      config.TcpPort = static_cast<uint16_t>(n);
      i += used;
    } else if (arg == "--bind") {
      std::error_code ec;
      asio::ip::make_address(value, ec);
      if (ec) return BadOption("bad bind address '" + std::string(value) + "'");
      config.BindAddress = value;
      i += used;
    } else if (arg == "--name") {
      config.DeviceName = value;
      i += used;
    } else if (arg == "--device-version") {
      if (!ParseVersion(value, config))
        return BadOption("bad version '" + std::string(value) + "' (want V.R.B)");
      i += used;
    } else if (arg == "--area-size") {
      if (!ParseUnsigned(value, plcsim::kMaxFrameLength, &n))
        return BadOption("bad area size '" + std::string(value) + "'");
      config.AreaSize = static_cast<uint32_t>(n);
      i += used;
    } else if (arg == "--netid") {
      if (!ParseNetId(value, netId))
        return BadOption("bad NetId '" + std::string(value) + "' (want A.B.C.D.E.F)");
      ownNetId = true;
      i += used;
    } else if (arg == "--ams-error" || arg == "--router-error") {
      if (!ParseUnsigned(value, 0xFFFFFFFFul, &n) || n == 0)
        return BadOption("bad error code '" + std::string(value) + "' for " + arg);
      (arg == "--ams-error" ? standing.AmsErrorCode : standing.RouterError) = static_cast<uint32_t>(n);
      i += used;
    } else if (arg == "--chatter") {
      if (!ParseChatter(value, &config.Chat))
        return BadOption("bad --chatter '" + std::string(value) +
                         "' (want unsolicited, zero-length or slow[:MS])");
      i += used;
    } else if (arg == "--delay" || arg == "--drop-every" || arg == "--close-after") {
      if (!ParseUnsigned(value, 3600000, &n) || (arg != "--delay" && n == 0))
        return BadOption("bad number '" + std::string(value) + "' for " + arg);
      (arg == "--delay" ? delayMs : arg == "--drop-every" ? dropEvery : closeAfter) = n;
      i += used;
    } else if (arg == "--ads-error") {
      ErrorRange range;
      if (!ParseErrorRange(value, &range))
        return BadOption("bad --ads-error '" + std::string(value) + "' (want CODE@GROUP[:FIRST[-LAST]])");
      ranges.push_back(range);
      i += used;
    } else if (arg == "--max-notifications") {
      if (!ParseNotificationLimit(value, config))
        return BadOption("bad --max-notifications '" + std::string(value) + "' (want N[:CODE])");
      i += used;
    } else if (arg == "--refuse-notifications") {
      ErrorRange range;
      if (!ParseErrorRange(value, &range))
        return BadOption("bad --refuse-notifications '" + std::string(value) +
                         "' (want CODE@GROUP[:FIRST[-LAST]])");
      notifyRefusals.push_back(range);
      i += used;
    } else if (arg == "--notification-fault") {
      if (!ParseNotificationFault(value, &notifyFault, &notifyFaultEvery))
        return BadOption("bad --notification-fault '" + std::string(value) +
                         "' (want unknown-handle, wrong-size, truncated or give-up[:N])");
      i += used;
    } else if (arg == "--log") {
      logPath = value;
      i += used;
    }
  }

  config.OwnNetIdOnly = ownNetId;
  std::memcpy(config.NetId, netId, sizeof netId);
  plcsim::PlcSimulator simulator(config);
  RequestLog log;
  if (!logPath.empty() && !log.Open(logPath)) {
    std::cerr << "orvante-plcsim: cannot open the request log " << logPath << ": " << std::strerror(errno)
              << "\n";
    return kExitStartFailed;
  }
  standing.DelayMs = static_cast<uint32_t>(delayMs);
  standing.Drop = drop;
  standing.WrongSource = wrongSource;
  simulator.SetFault(standing);
  if (closeAfter != 0) simulator.CloseAfterRequests(static_cast<int>(closeAfter));
  for (const ErrorRange &r : ranges) simulator.AddAdsErrorRange(r.Group, r.First, r.Last, r.Code);
  for (const ErrorRange &r : notifyRefusals) simulator.RefuseNotifications(r.Group, r.First, r.Last, r.Code);
  simulator.SetNotificationFault(notifyFault, notifyFaultEvery);
  simulator.MuteNotifications(mute);
  simulator.SetRunning(!stopped, stoppedResult);
  auto counter = std::make_shared<std::atomic<unsigned long>>(0);
  simulator.OnRequest(
      [&simulator, &log, quiet, ownNetId, netId, dropEvery, counter](const plcsim::RecordedRequest &r) {
        std::string what;
        if (ownNetId && std::memcmp(r.Target.NetId, netId, 6) != 0) {
          what = " -> refused: no route to that NetId (AMS error 7)";
        } else if (dropEvery != 0 && ++*counter % dropEvery == 0) {
          plcsim::Fault dropped;
          dropped.Drop = true;
          simulator.QueueFault(dropped);
          what = " -> dropped (every " + std::to_string(dropEvery) + ")";
        } else if (!simulator.Running() && (r.CommandId == 2 || r.CommandId == 3 || r.CommandId == 9)) {
          what = " -> stopped";
        }
        if (!quiet) log.Write(Clock() + " " + Describe(r) + what);
      });
  std::string error;
  if (!simulator.Start(&error)) {
    std::cerr << "orvante-plcsim: " << error << "\n";
    return kExitStartFailed;
  }
  if (refuse) simulator.RefuseConnections(true);
  if (exampleData) simulator.StartExampleData();
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#endif
  std::printf("listening on %s:%u%s%s%s\n", config.BindAddress.c_str(),
              static_cast<unsigned>(simulator.Port()), refuse ? " (refusing connections until 'listen')" : "",
              stopped ? " (stopped)" : "", ownNetId ? (" as NetId " + NetIdText(netId)).c_str() : "");
  std::fflush(stdout);
  std::thread commands([&simulator, stoppedResult] { ReadCommands(simulator, stoppedResult); });
  commands.detach();
  while (!g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  simulator.StopExampleData();
  simulator.Stop();
  std::fflush(stdout);
  std::_Exit(0);  // the command reader may still wait for input
}
