// The driver's trace lines (the host trace function, command 15) gathered from
// its threads, and the failure causes and connection events made of them.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HostInternal.h"
#include "Platform.h"
#include "System.h"
#include "Text.h"
#include "TraceRecord.h"
#include "Values.h"

namespace hostcli {
namespace host {

namespace {

// Lines of the driver's host trace function (command 15), handed from the
// driver's threads to the main loop. Each port gets a function of its own, so
// the line's port is known.
struct TraceLineIn {
  int Port;
  std::string Text;
  std::vector<uint8_t> Data;
  LineStamp Stamp;  // when it arrived, for the program's record of the port's lines
};

struct TraceBox {
  std::mutex Lock;
  std::vector<TraceLineIn> Lines;
  uint64_t Dropped = 0;
};

TraceBox &Traces() {
  static TraceBox box;
  return box;
}

constexpr size_t kMaxQueuedTraceLines = 200000;
constexpr int kMaxTracedPorts = 256;

template <int Port>
void ORV_CDECL OnTraceLine(const char *text, const void *data, int32_t count) {
  TraceLineIn line;
  line.Port = Port;
  line.Text = text != nullptr ? text : "";
  const platform::LocalTime now = platform::GetLocalTime();
  line.Stamp = {now.Year, now.Month, now.Day, now.Hour, now.Minute, now.Second, now.Millisecond};
  if (data != nullptr && count > 0) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    line.Data.assign(bytes, bytes + count);
  }
  TraceBox &box = Traces();
  std::lock_guard<std::mutex> hold(box.Lock);
  if (box.Lines.size() >= kMaxQueuedTraceLines) {
    ++box.Dropped;
    return;
  }
  box.Lines.push_back(std::move(line));
}

template <size_t... I>
constexpr std::array<HostTraceFn, sizeof...(I)> TraceFunctions(std::index_sequence<I...>) {
  return {{&OnTraceLine<static_cast<int>(I)>...}};
}

}  // namespace

HostTraceFn TraceFunctionOf(int port) {
  static const std::array<HostTraceFn, kMaxTracedPorts> functions =
      TraceFunctions(std::make_index_sequence<kMaxTracedPorts>());
  return port >= 0 && port < kMaxTracedPorts ? functions[static_cast<size_t>(port)] : nullptr;
}

// Where the driver puts the tag in ADS terms: the index group of its type and
// its byte offset and size (texts count bytes, the others elements of width bits).
ItemKey ItemKeyOf(const TagDef &tag) {
  ItemKey key;
  const int32_t type = tag.UnitType;
  key.IndexGroup = type >= 0 && type <= 3 ? 0xF020u : type >= 4 && type <= 7 ? 0xF030u : 0x4020u;
  const bool text = IsTextUnitType(type);
  key.ByteOffset = static_cast<uint32_t>(tag.Address) * static_cast<uint32_t>(text ? 8 : tag.BitWidth) / 8;
  key.ByteSize = ByteSizeOf(tag);
  return key;
}

std::vector<Cause> Host::CausesOf(const Request &r, const ItemKey *key) {
  DrainTraces();
  for (PortState &p : ports_) {
    if (p.Index != r.Dcb.PortIndex || !p.Causes) continue;
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&r.Dcb));
    return p.Causes->Take(address, key);
  }
  return {};
}

// Feeds the trace lines that arrived to each port's tracker, and shows the
// port events they make.
void Host::DrainTraces() {
  std::vector<TraceLineIn> lines;
  uint64_t dropped;
  {
    std::lock_guard<std::mutex> hold(Traces().Lock);
    lines.swap(Traces().Lines);
    dropped = Traces().Dropped;
  }
  if (dropped != droppedTraces_) {
    Notice("WARNING: " + std::to_string(dropped - droppedTraces_) + " trace line(s) could not be kept");
    droppedTraces_ = dropped;
  }
  bool recorded = false;
  for (const TraceLineIn &line : lines) {
    if (line.Port < 0 || static_cast<size_t>(line.Port) >= ports_.size()) continue;
    PortState &p = ports_[static_cast<size_t>(line.Port)];
    if (p.RecordMask != 0 && RecordedAtLevel(line.Text, p.RecordMask)) {
      Record(TraceFileLine(line.Stamp, p.Row.Name, line.Text, line.Data, recordByteLimit_));
      recorded = true;
    }
    if (!p.Causes) continue;
    PortEvent pe;
    if (!p.Causes->Feed(line.Text, line.Data, &pe)) continue;
    Event e;
    e.Time = Now();
    e.Kind = "port";
    e.Name = p.Row.Name;
    e.Simulated = simulator_ != nullptr;
    e.State = pe.State;
    e.Detail = pe.Detail;
    e.Trace = pe.Trace;
    e.NextAttemptS = pe.NextAttemptS;
    p.Row.State = pe.State;
    p.Row.Detail = pe.Detail;
    p.Row.StateTime = e.Time;
    p.Row.NextAttemptAt = pe.NextAttemptS >= 0 ? e.Time + pe.NextAttemptS : -1;
    Emit(e);
  }
  if (recorded && record_) record_->Flush();
}

// Appends to the program's record of the ports' trace lines, opened at the
// first line; like the driver's trace file it stops at TraceFileLimit.
void Host::Record(const std::string &line) {
  if (recordPath_.empty() || recordFull_) return;
  if (!record_) {
    record_ = std::make_unique<platform::TextAppendFile>();
    if (!record_->Open(recordPath_.c_str())) {
      Notice("cannot write " + NativePath(recordPath_) + ", the record of the ports' trace lines");
      recordFull_ = true;
      return;
    }
  }
  record_->Write(line.data(), line.size());
  if (record_->Position() >= recordFileLimit_) {
    recordFull_ = true;
    record_->Close();
  }
}

}  // namespace host
}  // namespace hostcli
