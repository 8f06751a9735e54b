/*
 * Turns the text of a driver trace into lines, then into a summary per run and port or a listing
 * of decoded frames. ParseTraceText builds the TraceLine list; Summarise counts it into runs for
 * RenderSummary, while RenderFrames works on the lines directly. Both first pass the lines through
 * RequestsBeforeAnswers, because they remember a port's latest request and read the following
 * answer with it. MergeByTime joins two parsed lists into one that can go the same way.
 */
#include "TraceFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "FrameDecode.h"
#include "ResultCodes.h"
#include "Text.h"
#include "TraceCauses.h"

namespace tracetool {

namespace {

using hostcli::Le32;
using hostcli::NumberAfter;
using hostcli::StartsWith;

// Accepts only words of exactly two hex digits: "0a ff" gives 10 and 255. One other word rejects
// the whole line and leaves *bytes untouched; a line without words gives false too.
bool ParseHexDump(const std::string &line, std::vector<uint8_t> *bytes) {
  std::istringstream in(line);
  std::string word;
  std::vector<uint8_t> out;
  while (in >> word) {
    // The casts are needed because isxdigit is undefined for negative char values.
    if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
        !std::isxdigit(static_cast<unsigned char>(word[1])))
      return false;
    out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  }
  *bytes = out;
  return !out.empty();
}

// Finds or appends the port, so ports stay in the order they first appear. The reference is good
// only until the next new port, as push_back may move the vector's elements.
PortSummary &PortOf(RunSummary &run, const std::string &name) {
  for (PortSummary &p : run.Ports) {
    if (p.Name == name) return p;
  }
  run.Ports.push_back(PortSummary());
  run.Ports.back().Name = name;
  return run.Ports.back();
}

// Counts one line of a port into its summary.
void Count(PortSummary &p, const TraceLine &line) {
  // The first matching branch takes the line, and a branch that also needs a number is passed over
  // when NumberAfter finds none. A line that matches nothing still moves LastTime.
  const std::string &t = line.Text;
  long long n = 0;
  if (p.FirstTime.empty()) p.FirstTime = line.Date + " " + line.Time;
  p.LastTime = line.Date + " " + line.Time;
  if (StartsWith(t, "ADSThread: Connected to device")) {
    ++p.Connects;
  } else if (StartsWith(t, "ADSThread: Failed to connect")) {
    ++p.FailedConnects;
    ++p.SocketErrors[hostcli::ConnectFailureSocketError(t)];
  } else if (StartsWith(t, "Failed to Resolve address")) {
    ++p.FailedConnects;
    p.Notes.push_back(line.Time + " " + t);
  } else if (StartsWith(t, "AdsSyncReqTcp: Timed out")) {
    ++p.TimeOuts;
  } else if (StartsWith(t, "ADSThread: recv failed")) {
    ++p.ConnectionsLost;
  } else if (StartsWith(t, "OpenChannel:")) {
    ++p.OpenFailures;
    p.Notes.push_back(line.Time + " " + t);
  } else if (StartsWith(t, "AdsTcpSend -> Sent ") && NumberAfter(t, "Sent ", &n)) {
    ++p.TxFrames;
    p.TxBytes += static_cast<uint64_t>(n);
    // ADS data starts at byte 38 of a sent frame (6 + 32), so group and offset need 46 bytes. For
    // a sum command the offset is the item count. Both are kept for the answer that follows, and a
    // shorter dump clears them so that an older request is not taken for this one.
    const bool known = line.Data.size() >= 46;
    p.SentGroup = known ? static_cast<uint32_t>(Le32(line.Data, 38)) : 0;
    p.SentItems = known ? static_cast<uint32_t>(Le32(line.Data, 42)) : 0;
  } else if (StartsWith(t, "ADSRcvThread: recv AMSTCPHEADER") && NumberAfter(t, "(Len:", &n)) {
    ++p.RxFrames;
    // The length in the AMS/TCP header does not count the header's own 6 bytes; they are added
    // here.
    p.RxBytes += static_cast<uint64_t>(n) + 6;
  } else if (StartsWith(t, "ADSRcvThread: recv AMSHEADER") && NumberAfter(t, "/Err:", &n) && n != 0) {
    ++p.AdsResults[n];
  } else if (StartsWith(t, "ADSRcvThread: recv ADS Data") && line.Data.size() >= 4) {
    // A nonzero overall result is counted once and the items are not looked at. With 0, a sum
    // answer can still hold failed items, which are counted one by one below.
    if (Le32(line.Data, 0) != 0) {
      ++p.AdsResults[Le32(line.Data, 0)];
    } else if (p.SentGroup == 0xF080 || p.SentGroup == 0xF081) {
      // A sum read's or sum write's answer: the results of its items follow result and length.
      for (size_t k = 0; k < p.SentItems && 12 + 4 * k <= line.Data.size(); ++k) {
        // Item k occupies bytes 8 + 4 * k up to 12 + 4 * k, which is what the loop condition
        // checks: a 20-byte dump yields at most three items.
        const int32_t r = Le32(line.Data, 8 + 4 * k);
        if (r != 0) ++p.AdsResults[r];
      }
    }
  } else if (StartsWith(t, "AppendDCB -> DCB:")) {
    ++p.Queued;
  } else if (t.find("failed, error code ") != std::string::npos && NumberAfter(t, "error code ", &n)) {
    ++p.AdsResults[n];
  } else {
    std::string operation, reason;
    uint32_t dcb = 0;
    int command = 0, error = 0;
    if (hostcli::ParseDoReply(t, &operation, &dcb, &command, &error, &reason)) {
      if (error == 0) {
        ++p.Answered;
      } else {
        ++p.Failed;
        // The key is also the printed text: error 5 with a reason gives "5 <reason>", without one
        // the operation stands in brackets instead. Equal texts add up in one entry.
        ++p.FailuresByReason[std::to_string(error) +
                             (reason.empty() ? " (" + operation + ")" : " " + reason)];
      }
    }
  }
}

// A frame line of a request, with the invoke id its AMS header carries.
bool IsSendLine(const TraceLine &line, uint32_t *invokeId) {
  // 38 bytes cover both headers; the invoke id is at 28 in the AMS header, thus at 6 + 28 = 34 in
  // the frame.
  if (!StartsWith(line.Text, "AdsTcpSend -> Sent") || line.Data.size() < 38) return false;
  *invokeId = static_cast<uint32_t>(Le32(line.Data, 34));
  return true;
}

// The driver writes a request's frame line once its send has returned, and the
// receive thread may have traced the answer by then. A request's line that
// follows the lines of its own answer (same port, same invoke id, before the
// port's next answer) is put back before them, so that every answer is read
// with the request it answers. Line numbers stay those of the file.
std::vector<TraceLine> RequestsBeforeAnswers(const std::vector<TraceLine> &lines) {
  // Limits both searches below, counted in lines of all ports, so that a missing line does not
  // pair an answer with a request far away.
  constexpr size_t kLookAhead = 16;
  // Works on a copy, since lines are moved while the loop runs.
  std::vector<TraceLine> out(lines);
  std::map<std::string, uint32_t> lastSent;  // per port, the invoke id of its last request line
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t invokeId = 0;
    if (IsSendLine(out[i], &invokeId)) {
      lastSent[out[i].Port] = invokeId;
      continue;
    }
    if (!StartsWith(out[i].Text, "ADSRcvThread: recv AMSTCPHEADER")) continue;
    const std::string &port = out[i].Port;
    // The answer's invoke id, from its AMS header line (the receive thread's
    // lines about the bytes in may stand between).
    size_t h = i + 1;
    // Stays -1 when no invoke id is found, and such an answer is left where it is.
    long long answered = -1;
    for (; h < out.size() && h <= i + kLookAhead; ++h) {
      if (out[h].Port != port) continue;
      if (StartsWith(out[h].Text, "ADSRcvThread: recv AMSHEADER")) {
        if (!NumberAfter(out[h].Text, "/Inv:", &answered)) answered = -1;
        break;
      }
      // The next answer or a request of this port comes before any AMS header line, so this
      // answer's invoke id is not known.
      if (StartsWith(out[h].Text, "ADSRcvThread: recv AMSTCPHEADER") || IsSendLine(out[h], &invokeId)) break;
    }
    if (answered < 0 || h == out.size()) continue;
    const auto sent = lastSent.find(port);
    // The request already stands before its answer, so nothing has to move.
    if (sent != lastSent.end() && sent->second == static_cast<uint32_t>(answered)) continue;
    for (size_t j = h + 1; j < out.size() && j <= h + kLookAhead; ++j) {
      if (out[j].Port != port) continue;
      if (StartsWith(out[j].Text, "ADSRcvThread: recv AMSTCPHEADER")) break;
      // Only the port's first request line after the answer is looked at; if it has another invoke
      // id, the search ends without a move.
      if (IsSendLine(out[j], &invokeId)) {
        if (invokeId == static_cast<uint32_t>(answered)) {
          std::rotate(out.begin() + static_cast<std::ptrdiff_t>(i),
                      out.begin() + static_cast<std::ptrdiff_t>(j),
                      out.begin() + static_cast<std::ptrdiff_t>(j) + 1);
        }
        break;
      }
    }
  }
  return out;
}

std::string Plural(int n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Expects date, time, port and text separated by tabs, with a hex dump on a line of its own below.
// Lines that fit neither form are counted in *skipped; empty ones are passed over uncounted.
std::vector<TraceLine> ParseTraceText(const std::string &text, size_t *skipped) {
  std::vector<TraceLine> lines;
  *skipped = 0;
  std::istringstream in(text);
  std::string raw;
  // Counts every line read, including empty, dump and skipped ones, so Number matches the line in
  // the file.
  for (int number = 1; std::getline(in, raw); ++number) {
    // getline removes only the line feed, so text with CR LF line ends would keep a carriage
    // return in the last field.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.empty()) continue;
    if (StartsWith(raw, "\t\t\t\t\t")) {
      std::vector<uint8_t> bytes;
      // A dump belongs to the line parsed last, and only the first one is taken; a dump with no
      // line before it, or a second one, counts as skipped.
      if (!lines.empty() && lines.back().Data.empty() && ParseHexDump(raw.substr(5), &bytes)) {
        lines.back().Data = bytes;
      } else {
        ++*skipped;
      }
      continue;
    }
    const size_t a = raw.find('\t');
    // Once a tab is missing, npos is carried on to c, so the single test on c below covers all
    // three.
    const size_t b = a == std::string::npos ? a : raw.find('\t', a + 1);
    const size_t c = b == std::string::npos ? b : raw.find('\t', b + 1);
    // The date must have 10 characters with a dot after the year. The order of the tests matters:
    // raw[4] is read only when a tab was found at 10, so the line is long enough.
    if (c == std::string::npos || a != 10 || raw[4] != '.') {
      ++*skipped;
      continue;
    }
    TraceLine line;
    line.Number = number;
    line.Date = raw.substr(0, a);
    line.Time = raw.substr(a + 1, b - a - 1);
    line.Port = raw.substr(b + 1, c - b - 1);
    // Only the first three tabs separate fields; later ones stay in the text.
    line.Text = raw.substr(c + 1);
    lines.push_back(line);
  }
  return lines;
}

// A start-up line opens a new run. Lines before the first one get a run of their own with Started
// false, so nothing is dropped from a file that begins in the middle.
std::vector<RunSummary> Summarise(const std::vector<TraceLine> &traced) {
  std::vector<RunSummary> runs;
  for (const TraceLine &line : RequestsBeforeAnswers(traced)) {
    // The start-up line, "InitInstance (driver startup)" followed by
    // ", version V" since the driver carries its version.
    static const std::string kStartLine = "InitInstance (driver startup)";
    static const std::string kVersionPrefix = ", version ";
    // The text must end after the start line or go on with the version prefix; any other
    // continuation is no start. ", version V2" gives the DriverVersion "V2".
    const bool start = line.Port == "ORVANTE" && line.Text.compare(0, kStartLine.size(), kStartLine) == 0 &&
                       (line.Text.size() == kStartLine.size() ||
                        line.Text.compare(kStartLine.size(), kVersionPrefix.size(), kVersionPrefix) == 0);
    if (start || runs.empty()) {
      runs.push_back(RunSummary());
      // Taken after the push_back, so runs are numbered from 1.
      runs.back().Number = static_cast<int>(runs.size());
      runs.back().FirstLine = line.Number;
      runs.back().Started = start;
      if (start && line.Text.size() > kStartLine.size())
        runs.back().DriverVersion = line.Text.substr(kStartLine.size() + kVersionPrefix.size());
      runs.back().Start = line.Date + " " + line.Time;
    }
    RunSummary &run = runs.back();
    run.End = line.Date + " " + line.Time;
    // Lines of this port can open or end a run but are not counted as a port, so it gets no entry
    // in Ports.
    if (line.Port == "ORVANTE") {
      if (line.Text == "ExitInstance (driver was shutdown)") run.Ended = true;
      continue;
    }
    Count(PortOf(run, line.Port), line);
  }
  return runs;
}

// Merges two lists that are each in time order already; neither is sorted here.
std::vector<TraceLine> MergeByTime(const std::vector<TraceLine> &first,
                                   const std::vector<TraceLine> &second) {
  std::vector<TraceLine> out;
  out.reserve(first.size() + second.size());
  size_t i = 0, j = 0;
  // Stamps are compared as text, which gives time order only while date and time have a fixed
  // width with the largest unit first.
  auto stamp = [](const TraceLine &l) { return l.Date + " " + l.Time; };
  while (i < first.size() || j < second.size()) {
    // On equal stamps the line from first goes ahead, and lines of one list keep their order.
    const bool takeFirst = j >= second.size() || (i < first.size() && stamp(first[i]) <= stamp(second[j]));
    out.push_back(takeFirst ? first[i++] : second[j++]);
    // Numbers become positions in the merged list, from 1, since the two files' own numbers would
    // overlap.
    out.back().Number = static_cast<int>(out.size());
  }
  return out;
}

std::string RenderSummary(const std::vector<RunSummary> &runs) {
  std::string out;
  for (const RunSummary &run : runs) {
    out += "Run " + std::to_string(run.Number) + " (line " + std::to_string(run.FirstLine) +
           "): " + run.Start + " to " + run.End;
    if (!run.DriverVersion.empty()) out += ", driver " + run.DriverVersion;
    if (!run.Started) out += ", before the first start-up line in the file";
    if (!run.Ended) out += ", no shut-down line (still running, cut, or the driver stopped without it)";
    out += "\n";
    if (run.Ports.empty()) out += "  no port lines\n";
    for (const PortSummary &p : run.Ports) {
      out += "  Port " + p.Name + " (" + p.FirstTime + " to " + p.LastTime + ")\n";
      out += "    connects " + std::to_string(p.Connects) + ", failed connects " +
             std::to_string(p.FailedConnects) + ", connections lost " + std::to_string(p.ConnectionsLost) +
             ", time-outs " + std::to_string(p.TimeOuts) +
             (p.OpenFailures != 0 ? ", failed opens " + std::to_string(p.OpenFailures) : "") + "\n";
      // Successful answers are traced at level 256 only, like the queued
      // requests: without either in the file their number is unknown.
      if (p.Answered == 0 && p.Queued == 0) {
        // Answered is 0 here only because nothing was traced, so no total is given, just the
        // failures.
        out += "    requests answered with a driver error: " + std::to_string(p.Failed) +
               "; the answers without an error are not in the trace (its TraceLevel has no 256)\n";
      } else {
        // Once queued requests are in the trace, an Answered of 0 is a real count and can be
        // printed.
        out += "    requests answered " + std::to_string(p.Answered + p.Failed) + ": " +
               std::to_string(p.Answered) + " ok, " + std::to_string(p.Failed) + " with a driver error\n";
      }
      for (const auto &kv : p.FailuresByReason)
        out += "      " + Plural(kv.second, "time", "times") + " " + kv.first + "\n";
      for (const auto &kv : p.AdsResults)
        out += "    ADS result " + hostcli::DescribeAdsResult(kv.first) + ": " +
               Plural(kv.second, "time", "times") + "\n";
      for (const auto &kv : p.SocketErrors)
        out += "    connect failed with " + hostcli::DescribeSocketError(kv.first) + ": " +
               Plural(kv.second, "time", "times") + "\n";
      out += "    statistics counted from the trace: Tx packets " + std::to_string(p.TxFrames) +
             ", Tx bytes " + std::to_string(p.TxBytes) + ", Rx packets " + std::to_string(p.RxFrames) +
             ", Rx bytes " + std::to_string(p.RxBytes) + "\n";
      for (const std::string &note : p.Notes) out += "    " + note + "\n";
    }
  }
  if (runs.empty()) out += "no trace lines\n";
  return out;
}

// An empty port name selects all ports. Lines without a dump, or with a text not matched below,
// are left out.
std::string RenderFrames(const std::vector<TraceLine> &lines, const std::string &port) {
  std::string out;
  // What later lines of a port need from earlier ones: command and flags from the AMS header for
  // the data after it, group and items from the request for its answer. It is kept per port
  // because the lines of several ports interleave.
  struct Last {
    uint16_t Command = 0, Flags = 0;
    uint32_t RequestGroup = 0, RequestItems = 0;
  };
  std::map<std::string, Last> last;
  for (const TraceLine &line : RequestsBeforeAnswers(lines)) {
    if (!port.empty() && line.Port != port) continue;
    const std::string &t = line.Text;
    Last &l = last[line.Port];
    std::string decoded;
    if (StartsWith(t, "AdsTcpSend -> Sent") && !line.Data.empty()) {
      decoded = DecodeFrame(line.Data);
      if (line.Data.size() >= 46) {
        // The same bytes that Count reads: index group at 38 and offset, or number of items, at
        // 42.
        l.RequestGroup = static_cast<uint32_t>(Le32(line.Data, 38));
        l.RequestItems = static_cast<uint32_t>(Le32(line.Data, 42));
      }
    } else if (StartsWith(t, "ADSRcvThread: recv AMSTCPHEADER") && !line.Data.empty()) {
      decoded = DecodeTcpHeader(line.Data);
    } else if (StartsWith(t, "ADSRcvThread: recv AMSHEADER") && !line.Data.empty()) {
      decoded = DecodeAmsHeader(line.Data);
      if (line.Data.size() >= 20) {
        // Little-endian like the rest of the header: 09 00 gives command 9.
        l.Command = static_cast<uint16_t>(line.Data[16] | line.Data[17] << 8);
        l.Flags = static_cast<uint16_t>(line.Data[18] | line.Data[19] << 8);
      }
    } else if (StartsWith(t, "ADSRcvThread: recv ADS Data") && !line.Data.empty()) {
      // The data line carries no command of its own, so it relies on the AMS header line that came
      // before it on this port.
      decoded = DecodeAdsData(l.Command, l.Flags, line.Data, l.RequestGroup, l.RequestItems);
    } else {
      continue;
    }
    // Number is still the line in the file, so numbers can step back where a request was moved
    // before its answer.
    out += std::to_string(line.Number) + " " + line.Time + " " + line.Port + " " + t + "\n" + decoded + "\n";
  }
  return out.empty() ? "no frame dumps in the trace (TraceLevel 128 writes them)\n" : out;
}

}  // namespace tracetool
