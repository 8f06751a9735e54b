// What the host program shows: the live table (redrawn in place with ANSI
// sequences), plain lines and JSON lines (schema in docs/host-cli.md).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "TraceCauses.h"

namespace hostcli {

// The last state of one tag as the table shows it.
struct TagRow {
  std::string Name, Port;
  bool Read = false, Write = false;
  bool HasAnswer = false;
  bool HasValue = false;
  std::string Value;  // last value read (or written) successfully
  int32_t Error = 0;
  int16_t Status = 0;
  uint32_t RequestMs = 0;
  double ValueTime = 0;     // seconds since start when Value arrived
  double ChangedTime = -1;  // seconds since start when Value last changed
  uint64_t Answers = 0;
  std::vector<Cause> Causes;  // of the last failed answer
  std::string WriteResult;    // the last write's outcome, for a tag that is written
};

struct PortRow {
  std::string Name;
  std::string State;  // "open", "connected", "connect_failed", "disconnected", ...
  std::string Detail;
  double StateTime = 0;       // seconds since start when State was entered
  double NextAttemptAt = -1;  // seconds since start of the driver's next connect attempt
  std::vector<std::pair<std::string, uint32_t>> Statistics;  // by name, in block order
};

// One update, for the plain and JSON lines.
struct Event {
  double Time = 0;
  std::string Kind;  // "read", "write", "unit", "port", "stats"
  std::string Name;
  std::string Port;  // the port of a tag or unit
  bool Simulated = false;
  bool HasValue = false;
  bool Text = false;  // the value is a text (quoted in plain lines)
  int Count = 1;      // elements of the value (several: a JSON array)
  std::string Value, Raw;
  std::string TextValue;  // a text's bytes as they are (Value shows them escaped)
  std::string Stamp;      // wall-clock time (ISO 8601); empty: Time is shown
  int Bytes = -1;         // bytes a write sent (-1: not a write)
  int32_t Error = 0;
  int16_t Status = 0;
  uint32_t RequestMs = 0;
  std::vector<Cause> Causes;
  // Port events.
  std::string State, Detail, Trace;
  double NextAttemptS = -1;
  std::vector<std::pair<std::string, uint32_t>> Statistics;
};

std::string PlainLine(const Event &e);
std::string JsonLine(const Event &e);
std::string JsonString(const std::string &s);
// One CSV row (RFC 4180 quoting) of the event, and the header row.
std::string CsvLine(const Event &e);
std::string CsvHeader();
// The time now as ISO 8601 with milliseconds, in UTC ("Z") or local time (with its offset).
std::string WallClock(bool utc);
// "DCB requests" -> "dcb_requests", "TimeoutCount" -> "timeout_count".
std::string SnakeCase(const std::string &name);

struct TableLook {
  bool Colour = false;  // highlight values that changed in the last second
  bool Legend = true;
  // The screen to fit (0: no limit): the heading, the ports and the tag rows
  // come first; what does not fit below them is cut, and lines are cut to the width.
  int Columns = 0, Rows = 0;
};

// The whole screen: a heading line, the ports' connection state, the tags,
// the driver errors seen and their meanings, each cause once with the tags it
// hit, each port's statistics with what the rates mean, and a legend of the columns.
std::string RenderTable(const std::string &heading, const std::vector<TagRow> &tags,
                        const std::vector<PortRow> &ports, double now, const TableLook &look = {});

}  // namespace hostcli
