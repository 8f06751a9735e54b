// orvante-trace: summarises the driver's trace file (ORVANTE\ORVANTE.log)
// per run and port, and with --frames decodes the frames it dumps.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "TagList.h"
#include "TraceFile.h"
#include "Version.h"

namespace {

const char kUsage[] =
    "Usage: orvante-trace [--frames] [--port NAME] [--run N] FILE\n"
    "Summarises the ORVANTE driver's trace file: per run (a run starts at the driver's start-up line)\n"
    "and port the connects, failed connects, lost connections, time-outs, failures by reason, ADS\n"
    "result codes and socket errors, and the traffic counted from the trace.\n"
    "\n"
    "  --frames      decode every dumped frame instead (AMS/TCP and AMS headers, ADS fields;\n"
    "                the driver dumps frames at TraceLevel 128)\n"
    "  --port NAME   only this port\n"
    "  --run N       only run N (1 is the first in the file; -1 the last)\n"
    "  --version     the program's version\n"
    "  --help        this text\n"
    "\n"
    "orvante-host's record orvante-host.log beside ORVANTE.log (the lines of ports whose trace file has\n"
    "no frames, while orvante-host ran) is merged in by time.\n"
    "\n"
    "Exit codes: 0 ok, 1 the file cannot be read, 2 a usage error.\n";

}  // namespace

int main(int argc, char **argv) {
  std::string file, port;
  bool frames = false;
  int run = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("orvante-trace %s (%s)\n", hostcli::kToolsVersion, hostcli::kToolsPlatform);
      return 0;
    } else if (a == "--frames") {
      frames = true;
    } else if ((a == "--port" || a == "--run") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--port") {
        port = v;
      } else {
        int64_t n = 0;
        if (!hostcli::ParseInteger(v, -1, 1000000, &n) || n == 0) {
          std::fprintf(stderr, "orvante-trace: --run needs a run number (1, 2, ... or -1), not '%s'\n",
                       v.c_str());
          return 2;
        }
        run = static_cast<int>(n);
      }
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "orvante-trace: unknown option '%s' (see --help)\n", a.c_str());
      return 2;
    } else if (file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "orvante-trace: one trace file only\n");
      return 2;
    }
  }
  if (file.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string text, reason;
  if (!hostcli::ReadTextFile(file, &text, &reason)) {
    std::fprintf(stderr, "orvante-trace: cannot read %s: %s\n", file.c_str(), reason.c_str());
    return 1;
  }
  size_t skipped = 0;
  std::vector<tracetool::TraceLine> lines = tracetool::ParseTraceText(text, &skipped);
  // orvante-host's record of the port lines it kept beside the driver's trace
  // file belongs to the same runs.
  const std::filesystem::path record = std::filesystem::path(file).parent_path() / "orvante-host.log";
  std::string recordText;
  if (hostcli::EqualNoCase(std::filesystem::path(file).filename().string(), "ORVANTE.log") &&
      hostcli::ReadTextFile(record.string(), &recordText)) {
    lines = tracetool::MergeByTime(lines, tracetool::ParseTraceText(recordText, &skipped));
    std::fprintf(stderr,
                 "orvante-trace: orvante-host's record %s merged in by time (line numbers count both)\n",
                 record.string().c_str());
  }
  std::vector<tracetool::RunSummary> runs = tracetool::Summarise(lines);
  if (run != 0) {
    const int index = run > 0 ? run - 1 : static_cast<int>(runs.size()) - 1;
    if (index < 0 || index >= static_cast<int>(runs.size())) {
      std::fprintf(stderr, "orvante-trace: the file has %zu run(s)\n", runs.size());
      return 2;
    }
    // The lines of that run: from its first line to the next run's.
    const int first = runs[static_cast<size_t>(index)].FirstLine;
    const int next =
        static_cast<size_t>(index) + 1 < runs.size() ? runs[static_cast<size_t>(index) + 1].FirstLine : -1;
    std::vector<tracetool::TraceLine> kept;
    for (const tracetool::TraceLine &l : lines) {
      if (l.Number >= first && (next < 0 || l.Number < next)) kept.push_back(l);
    }
    lines = kept;
    runs = tracetool::Summarise(lines);
    runs[0].Number = index + 1;
  }
  if (!port.empty()) {
    for (tracetool::RunSummary &r : runs) {
      std::vector<tracetool::PortSummary> only;
      for (const tracetool::PortSummary &p : r.Ports) {
        if (hostcli::EqualNoCase(p.Name, port)) only.push_back(p);
      }
      r.Ports = only;
    }
  }
  if (frames) {
    std::string name = port;
    for (const tracetool::TraceLine &l : lines) {
      if (!port.empty() && hostcli::EqualNoCase(l.Port, port)) name = l.Port;
    }
    std::fputs(tracetool::RenderFrames(lines, name).c_str(), stdout);
  } else {
    std::fputs(tracetool::RenderSummary(runs).c_str(), stdout);
  }
  if (skipped != 0)
    std::fprintf(stderr, "orvante-trace: %zu line(s) not in the trace format were skipped\n", skipped);
  return 0;
}
