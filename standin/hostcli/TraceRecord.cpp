/*
 * Decides by a line's form and the level mask whether a record keeps it, and lays out a line with
 * its bytes as tab-separated text. The two functions share no state, so a caller can filter first
 * and format only what is kept.
 */
#include "TraceRecord.h"

#include <cstdio>

#include "Text.h"
#include "TraceCauses.h"

namespace hostcli {

namespace {

// The driver's lines of the frequent levels, by their start.
struct LevelOfLine {
  const char *Start;
  uint32_t Level;
};

// One shared bit is enough to keep a line. 129 is 128 + 1, so mask 1 keeps a time-out line but
// drops a sent frame.
const LevelOfLine kFrequent[] = {
    {"AdsTcpSend -> Sent", 128},
    {"ADSRcvThread: recv AMSTCPHEADER", 128},
    {"ADSRcvThread: recv AMSHEADER", 128},
    {"AdsTcpRcv: Number of bytes", 128},
    {"ADSRcvThread: recv ADS Data", 128},
    {"AdsSyncReqTcp: Timed out", 129},
    {"ADSRcvThread: Frame announces", 129},
    {"ADSThread: recv failed", 129},
    {"ADSThread: Excpected", 129},
    {"DCB single read req,", 2},
    {"DCB multiple read req ", 2},
    {"DCB single write req: ", 5},
    {"DCB single write req,", 4},
    {"DCB multiple write req: ", 5},
    {"DCB multiple write req ", 4},
    {"DCB read-before-write req: ", 5},
    {"DCB read-before-write req,", 4},
    {"AppendDCB -> DCB:", 256},
};

}  // namespace

bool RecordedAtLevel(const std::string &text, uint32_t mask) {
  std::string operation, reason;
  uint32_t dcb = 0;
  int command = 0, error = 0;
  // Tested before the table because a DoReply line starts with its operation, which varies.
  if (ParseDoReply(text, &operation, &dcb, &command, &error, &reason))
    return (mask & (error == 0 ? 256u : 257u)) != 0;
  for (const LevelOfLine &l : kFrequent) {
    if (StartsWith(text, l.Start)) return (mask & l.Level) != 0;
  }
  return true;
}

std::string TraceFileLine(const LineStamp &s, const std::string &port, const std::string &text,
                          const std::vector<uint8_t> &data, size_t byteLimit) {
  char head[64];
  // The remainders hold each number to its column width, so the stamp is always 24 characters.
  std::snprintf(head, sizeof head, "%04u.%02u.%02u\t%02u:%02u:%02u.%03u\t", s.Year % 10000, s.Month % 100,
                s.Day % 100, s.Hour % 100, s.Minute % 100, s.Second % 100, s.Millisecond % 1000);
  std::string out = head + port + "\t" + text + "\n";
  const size_t n = data.size() < byteLimit ? data.size() : byteLimit;
  // With no bytes or a limit of 0 there is no second line.
  if (n == 0) return out;
  out += "\t\t\t\t\t";
  char hex[4];
  for (size_t i = 0; i < n; ++i) {
    // Two digits, a space and the terminator fill the four bytes exactly.
    std::snprintf(hex, sizeof hex, "%02x ", data[i]);
    out += hex;
  }
  return out + "\n";
}

}  // namespace hostcli
