// The program's record of a port's trace lines. A port that writes the trace
// file would also write there every frame the program asks the driver for (the
// port's TraceLevel chooses the lines of both), so while the program runs such
// a port's lines reach the program only, and it keeps those that the port's own
// TraceLevel selects in a file of the driver's format beside the trace file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostcli {

// Whether the driver's line belongs to a record kept at this TraceLevel mask:
// the frequent lines of frames (128), reads (2), writes (4) and the request
// flow (256), and the failures among them, go by their level; every other line
// (start and stop, device information, connection, errors of every kind) is kept.
bool RecordedAtLevel(const std::string &text, uint32_t mask);

struct LineStamp {
  unsigned Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// One line as the driver's trace file has it: date, time, port, text, and the
// attached bytes on the line below.
std::string TraceFileLine(const LineStamp &stamp, const std::string &port, const std::string &text,
                          const std::vector<uint8_t> &data, size_t byteLimit);

}  // namespace hostcli
