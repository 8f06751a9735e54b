// The driver's trace file read back: its lines (date, time, port, text and
// the hex dump of the bytes attached to a line), grouped into runs (a run
// starts at the driver's start-up line) and summarised per port.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tracetool {

struct TraceLine {
  int Number = 0;  // line number in the file
  std::string Date, Time, Port, Text;
  std::vector<uint8_t> Data;  // the hex dump on the line below, if any
};

// Reads the text of a trace file; lines that do not have the trace format
// are counted in *skipped.
std::vector<TraceLine> ParseTraceText(const std::string &text, size_t *skipped);

struct PortSummary {
  std::string Name;
  int Connects = 0, FailedConnects = 0, ConnectionsLost = 0, TimeOuts = 0;
  int OpenFailures = 0;
  int Answered = 0, Failed = 0;                 // DoReply lines with DriverError 0 and with an error
  int Queued = 0;                               // AppendDCB lines (level 256, as the successful answers)
  std::map<std::string, int> FailuresByReason;  // "32 ReadRequestFailed" -> count
  std::map<int64_t, int> AdsResults;            // non-zero ADS results seen in answers and error lines
  std::map<int64_t, int> SocketErrors;          // WSAError numbers of failed connects
  uint64_t TxFrames = 0, TxBytes = 0, RxFrames = 0, RxBytes = 0;
  std::string FirstTime, LastTime;
  std::vector<std::string> Notes;  // open failures and other lines worth reading whole
  // The last request sent: its index group and, for a sum read or write, its items.
  uint32_t SentGroup = 0, SentItems = 0;
};

struct RunSummary {
  int Number = 0;  // from 1
  int FirstLine = 0;
  std::string Start, End;     // date and time of its first and last line
  bool Started = false;       // begins with the driver's start-up line
  std::string DriverVersion;  // as the start-up line gives it (empty from drivers before 1.2.0)
  bool Ended = false;         // has the driver's shut-down line
  std::vector<PortSummary> Ports;
};

std::vector<RunSummary> Summarise(const std::vector<TraceLine> &lines);

// The lines of two files in the order of their time stamps (lines of the same
// time keep their files' order, the first file's first), numbered anew from 1.
// orvante-host keeps the lines of a port whose trace file has no frames in its
// record beside the trace file: merged, a run holds its ports' lines again.
std::vector<TraceLine> MergeByTime(const std::vector<TraceLine> &first, const std::vector<TraceLine> &second);

// The summary as the program prints it.
std::string RenderSummary(const std::vector<RunSummary> &runs);
// Every frame dump of the port (all ports: ""), decoded below its line.
std::string RenderFrames(const std::vector<TraceLine> &lines, const std::string &port);

}  // namespace tracetool
