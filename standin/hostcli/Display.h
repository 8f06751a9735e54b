// What the host program shows: the live table (redrawn in place with ANSI
// sequences), plain lines and JSON lines.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  double ValueTime = 0;  // seconds since start when Value arrived
  uint64_t Answers = 0;
};

struct PortRow {
  std::string Name;
  std::vector<std::pair<std::string, uint32_t>> Statistics;  // by name, in block order
};

// One update, for the plain and JSON lines.
struct Event {
  double Time = 0;
  std::string Kind;  // "read", "write", "unit", "port", "stats"
  std::string Name;
  bool HasValue = false;
  bool Text = false;  // the value is a text (quoted in plain lines)
  std::string Value, Raw;
  int32_t Error = 0;
  int16_t Status = 0;
  uint32_t RequestMs = 0;
  std::vector<std::pair<std::string, uint32_t>> Statistics;
};

std::string PlainLine(const Event &e);
std::string JsonLine(const Event &e);
std::string JsonString(const std::string &s);
// The whole screen: a heading line, the tags, the driver errors seen and
// their meanings, and each port's statistics.
std::string RenderTable(const std::string &heading, const std::vector<TagRow> &tags,
                        const std::vector<PortRow> &ports, double now);

}  // namespace hostcli
