/*
 * Runs the host from checked configuration to exit code and tracks every request between the
 * driver and the tag rows. Issue hands a request to the driver, OnCompletion queues its answer in
 * the shared completion box, and the loop in Poll takes the queue and passes each answer to
 * Handle, which updates the row and emits an event. The box's lock guards the queue and the answer
 * counters; rows, schedules and totals are touched outside it, by the thread that executes Run.
 * Shutdown must follow every start attempt, because it takes requests back before their memory and
 * the driver go away.
 */
#include "HostRun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DriverErrors.h"
#include "HostInternal.h"
#include "System.h"
#include "Values.h"

namespace hostcli {
namespace host {

namespace {
constexpr int32_t kConnectionFailed = 23;
}  // namespace

// There is one box for the process because the driver's callback receives only a DCB pointer and
// no host object.
CompletionBox &Box() {
  static CompletionBox box;
  return box;
}

int32_t ORV_CDECL OnCompletion(DCB *dcb) {
  // The cast is valid only while the DCB is the first member of Request; moving it would make this
  // pointer wrong.
  Request *r = reinterpret_cast<Request *>(dcb);
  CompletionBox &box = Box();
  std::lock_guard<std::mutex> hold(box.Lock);
  // Issue resets the counter, so a second answer to the same send raises it to 2 and is counted in
  // Twice. The request is then queued twice, and Handle ignores the second entry because
  // Outstanding is already false.
  if (++r->Answers > 1) ++box.Twice;
  box.Done.push_back(r);
  box.Wake.notify_all();
  return 0;
}

// Everything is set before the driver is called, since the answer may arrive before Call returns.
// The lock is released by then as well: OnCompletion takes the same mutex and would deadlock if
// the driver answered inside the call.
void Host::Issue(Request &r) {
  {
    std::lock_guard<std::mutex> hold(Box().Lock);
    r.Answers = 0;
  }
  r.Outstanding = true;
  r.Sent = Clock::now();
  r.Dcb.Busy = 0;
  r.Dcb.HostStatus = 0;
  r.Dcb.HostStatus2 = 0;
  r.Dcb.DriverError = 0;
  r.Dcb.RequestTime = 0;
  r.Dcb.Completion = OnCompletion;
  // Only reads are cleared, so a short answer cannot show bytes of the previous one. A write's
  // buffer was filled once in Poll and must survive until it is sent.
  if (r.Kind == RequestKind::Read) std::memset(r.Data, 0, sizeof r.Data);
  ++sent_;
  driver_.Call(&r.Dcb);
}

void Host::Handle(Request &r) {
  if (!r.Outstanding) return;
  r.Outstanding = false;
  ++answered_;
  Event e;
  e.Time = Now();
  e.Error = r.Dcb.DriverError;
  e.Status = r.Dcb.HostStatus;
  e.RequestMs = r.Dcb.RequestTime;
  e.Simulated = simulator_ != nullptr;
  if (r.Kind == RequestKind::UnitOpen) {
    // Index counts units for a unit open and tags for reads and writes, so this branch has to
    // return before the tag lookup below.
    const UnitDef &unit = tags_.Units[static_cast<size_t>(r.Index)];
    e.Kind = "unit";
    e.Name = unit.Name;
    e.Port = unit.Port;
    if (e.Error != 0) e.Causes = CausesOf(r, nullptr);
    Emit(e);
    return;
  }
  const TagDef &tag = tags_.Tags[static_cast<size_t>(r.Index)];
  TagRow &row = rows_[static_cast<size_t>(r.Index)];
  e.Name = tag.Name;
  e.Port = row.Port;
  e.Count = tag.Count;
  e.Text = KindOf(tag) == ValueKind::Text;
  if (e.Error != 0) {
    const ItemKey key = ItemKeyOf(tag);
    e.Causes = CausesOf(r, &key);
    row.Causes = e.Causes;
  }
  // This compares with the previous answer and so must come before the row is overwritten. Reads
  // and writes of a tag share the row; its error and status belong to whichever was answered last.
  const bool changedStatus = !row.HasAnswer || row.Error != e.Error || row.Status != e.Status;
  row.HasAnswer = true;
  row.Error = e.Error;
  row.Status = e.Status;
  row.RequestMs = e.RequestMs;
  ++row.Answers;
  if (r.Kind == RequestKind::Write) {
    e.Kind = "write";
    const WriteRequest &w = writes_[static_cast<size_t>(r.Write)];
    e.HasValue = true;
    // The value as the bytes sent carry it (0x10 is shown as 16).
    e.Value = DecodeWrittenValue(tag, w.Bytes);
    if (e.Text) e.TextValue = TextBytes(w.Bytes.data(), w.Bytes.size());
    e.Raw = HexBytes(w.Bytes.data(), w.Bytes.size());
    e.Bytes = static_cast<int>(w.Bytes.size());
    row.WriteResult = "wrote " + (e.Text ? "\"" + e.Value + "\"" : e.Value) + ": " +
                      (e.Error == 0 ? "ok" : std::to_string(e.Error) + " " + DriverErrorName(e.Error));
    // No read will ever supply a value for a write-only tag, so its row shows what was written. A
    // tag that is also read keeps the value last read from the PLC.
    if (e.Error == 0 && !tag.Read) {
      row.HasValue = true;
      row.Value = e.Value;
      row.ValueTime = e.Time;
      row.ChangedTime = e.Time;
    }
    ++writesAnswered_;
    Emit(e);
    return;
  }
  e.Kind = "read";
  if (e.Error == 0) {
    const uint32_t size = std::min<uint32_t>(ByteSizeOf(tag), kMaxTagBytes);
    e.HasValue = true;
    e.Value = DecodeValue(tag, r.Data, size);
    if (e.Text) e.TextValue = TextBytes(r.Data, size);
    if (tag.UnitType != kDeviceVersionType && tag.UnitType != kDeviceNameType) e.Raw = HexBytes(r.Data, size);
    // The comparison uses the decoded text. Successful answers 5, 5, 6 with an unchanged status
    // emit the first and third only, unless Every is set.
    const bool changedValue = !row.HasValue || row.Value != e.Value;
    if (changedValue) row.ChangedTime = e.Time;
    row.Causes.clear();
    row.HasValue = true;
    row.Value = e.Value;
    row.ValueTime = e.Time;
    if (changedValue || changedStatus || options_.Every) Emit(e);
  } else if (changedStatus || options_.Every) {
    Emit(e);
  }
  // Only reads get this far, and Poll put each of them into reads_, so the search finds the index
  // shared by due_ and readRounds_.
  const size_t k = static_cast<size_t>(std::find(reads_.begin(), reads_.end(), &r) - reads_.begin());
  // The period counts from the sending, not from the answer. With a period of 1000 ms, an answer
  // after 200 ms makes the next read due 1000 ms after the send; an answer after 1300 ms makes it
  // due at once, and the missed period is not made up.
  due_[k] = std::max(r.Sent + std::chrono::milliseconds(tag.PeriodMs), Clock::now());
  // Failed reads count as rounds too, so a run with a round limit also ends when a tag keeps
  // failing.
  ++readRounds_[k];
}

// Needs the ports and units already opened, as their driver indexes are copied into the requests.
// rows_ gets one entry per tag at the same index, which Handle relies on.
void Host::Poll() {
  rows_.resize(tags_.Tags.size());
  for (size_t i = 0; i < tags_.Tags.size(); ++i) {
    const TagDef &tag = tags_.Tags[i];
    rows_[i].Name = tag.Name;
    rows_[i].Read = tag.Read;
    rows_[i].Write = tag.Write;
    const UnitState &unit = units_[static_cast<size_t>(tags_.FindUnit(tag.Unit))];
    rows_[i].Port = tags_.Ports[static_cast<size_t>(unit.Port)].Name;
    auto make = [&](RequestKind kind) {
      // Each request is allocated separately, so its address stays the same while requests_ grows;
      // the driver and reads_ keep plain pointers to it.
      auto owned = std::make_unique<Request>();
      Request &r = *owned;
      requests_.push_back(std::move(owned));
      r.Kind = kind;
      r.Index = static_cast<int>(i);
      r.Dcb.Cmd = kind == RequestKind::Read ? 4 : 5;
      r.Dcb.PortIndex = ports_[static_cast<size_t>(unit.Port)].Index;
      r.Dcb.UnitIndex = unit.Index;
      r.Dcb.DataLength = kDcbDataBytes;
      r.Dcb.DataArea = r.Data;
      r.Dcb.RawType = tag.RawType;
      r.Dcb.BitWidth = tag.BitWidth;
      r.Dcb.UnitType = tag.UnitType;
      r.Dcb.UnitAddress = tag.Address;
      r.Dcb.UnitCount = tag.Count;
      return &r;
    };
    // reads_, due_ and readRounds_ grow together and share one index.
    if (tag.Read) {
      reads_.push_back(make(RequestKind::Read));
      due_.push_back(start_);
      readRounds_.push_back(0);
    }
    // A tag may have several writes. Each gets its own request and buffer, so they can be
    // outstanding at the same time.
    for (size_t w = 0; w < writes_.size(); ++w) {
      if (writes_[w].Tag != static_cast<int>(i)) continue;
      Request *r = make(RequestKind::Write);
      r->Write = static_cast<int>(w);
      std::memcpy(r->Data, writes_[w].Bytes.data(), std::min<size_t>(writes_[w].Bytes.size(), kDcbDataBytes));
    }
  }
  // Switches to the terminal's alternate screen, hides the cursor and clears; the end of this
  // method undoes the first two.
  if (mode_ == OutputMode::Table) Write("\x1b[?1049h\x1b[?25l\x1b[2J");
  // Writes go first, in the order given; reads follow at their periods.
  for (auto &owned : requests_) {
    // requests_ also holds the unit opens from OpenUnits, which must not be sent again.
    if (owned->Kind == RequestKind::Write) Issue(*owned);
  }
  const auto end = RunEnd();
  const auto statsPeriod = std::chrono::milliseconds(mode_ == OutputMode::Table ? 1000 : 10000);
  // The table gets its first statistics at once, the line modes only after a full period of 10 s.
  auto nextStats = Clock::now() + (mode_ == OutputMode::Table ? std::chrono::milliseconds(0) : statsPeriod);
  auto nextDraw = Clock::now();
  while (!StopRequested() && Clock::now() < end && !RoundsDone()) {
    auto now = Clock::now();
    DrainTraces();
    for (size_t k = 0; k < reads_.size(); ++k) {
      const bool more = options_.Rounds == 0 || readRounds_[k] < options_.Rounds;
      // A tag has at most one read outstanding, so a slow PLC delays its reads instead of piling
      // them up.
      if (more && !reads_[k]->Outstanding && due_[k] <= now) Issue(*reads_[k]);
    }
    if (now >= nextStats) {
      FetchStatistics(mode_ != OutputMode::Table);
      nextStats = now + statsPeriod;
    }
    if (mode_ == OutputMode::Table && now >= nextDraw) {
      Draw();
      nextDraw = now + std::chrono::milliseconds(250);
    }
    // The wait lasts at most 50 ms, so stop requests and trace lines are noticed even when nothing
    // is answered. A read due in 20 ms shortens it to 20 ms.
    auto wake = std::min(end, now + std::chrono::milliseconds(50));
    for (size_t k = 0; k < reads_.size(); ++k) {
      if (!reads_[k]->Outstanding) wake = std::min(wake, due_[k]);
    }
    std::vector<Request *> done;
    {
      std::unique_lock<std::mutex> hold(Box().Lock);
      // The condition is checked before sleeping too, so an answer queued while the loop was busy
      // elsewhere is picked up without waiting.
      Box().Wake.wait_until(hold, wake, [] { return !Box().Done.empty(); });
      done.swap(Box().Done);
    }
    // Handled after the lock is released, so slow output does not hold up the driver's callbacks.
    for (Request *r : done) Handle(*r);
  }
  DrainTraces();
  if (mode_ == OutputMode::Table) {
    FetchStatistics(false);
    // The normal screen has to be back before the last table is written, or the table would vanish
    // with the alternate one.
    Write("\x1b[?25h\x1b[?1049l");
    std::vector<PortRow> rows;
    for (const PortState &p : ports_) rows.push_back(p.Row);
    TableLook look;
    look.Colour = false;
    // The last table stays on the screen: all of it, cut to the width.
    int rowsIgnored = 0;
    if (!TerminalSize(&look.Columns, &rowsIgnored)) look.Columns = 0;
    Write(RenderTable(Heading("orvante-host: last values"), rows_, rows, Now(), look));
  } else {
    FetchStatistics(true);
  }
}

// With --once or --count: every read tag was answered that often and every
// write was answered.
bool Host::RoundsDone() const {
  // Without a round limit the loop ends only by a stop request or the end time, even when all
  // writes are answered.
  if (options_.Rounds == 0) return false;
  for (size_t k = 0; k < reads_.size(); ++k) {
    if (readRounds_[k] < options_.Rounds) return false;
  }
  return writesAnswered_ >= writes_.size();
}

// Every DCB still held by the driver is taken back (command 11) before each
// port is closed (command 12), so each one is handed back exactly once before
// the memory goes away.
void Host::Shutdown() {
  for (PortState &p : ports_) {
    if (!p.Open) continue;
    DCB cancel{};
    cancel.Cmd = 11;
    cancel.PortIndex = p.Index;
    driver_.Call(&cancel);
    DCB close{};
    close.Cmd = 12;
    close.PortIndex = p.Index;
    driver_.Call(&close);
    if (close.DriverError != 0)
      Notice("port " + p.Row.Name + " close: " + DescribeDriverError(close.DriverError));
    p.Open = false;
  }
  // The ports' last lines (their close) reach the record too.
  DrainTraces();
  std::vector<Request *> done;
  uint64_t twice;
  {
    std::lock_guard<std::mutex> hold(Box().Lock);
    done.swap(Box().Done);
    twice = Box().Twice;
  }
  // Answers that arrived after the last loop pass, or while the ports closed, still update their
  // rows and so count for the exit code.
  for (Request *r : done) Handle(*r);
  uint64_t cancelled = 0, held = 0;
  for (auto &r : requests_) {
    if (!r->Outstanding) continue;
    // A request still outstanding here never reached the queue. It counts as cancelled only if the
    // driver has cleared Busy and set the cancelled status; otherwise the driver may still be
    // using it.
    if (r->Dcb.Busy == 0 && r->Dcb.HostStatus == kHostStatusCancelled) {
      ++cancelled;
      r->Outstanding = false;
    } else {
      ++held;
    }
  }
  if (driver_.Loaded()) {
    Notice(std::to_string(sent_) + " requests sent, " + std::to_string(answered_) + " answered, " +
           std::to_string(cancelled) + " cancelled at close");
    if (held != 0)
      Notice("WARNING: " + std::to_string(held) + " request(s) were never handed back by the driver");
    if (twice != 0)
      Notice("WARNING: " + std::to_string(twice) + " request(s) were answered twice by the driver");
  }
  // Requests the driver never gave back must outlive it: it may still hold them.
  if (held != 0) {
    for (auto &r : requests_) {
      // Releasing leaves a null pointer in requests_, so nothing after this point may dereference
      // its entries unchecked.
      if (r->Outstanding) r.release();
    }
  }
  // The simulator stays up until the driver is unloaded, so the ports close against a live peer.
  // The generated parameter file is likewise removed only once its reader is gone.
  driver_.Unload();
  standin::ShutdownTimers();
  if (simulator_) simulator_->Stop();
  if (!generatedFile_.empty()) {
    std::error_code ec;
    std::filesystem::remove(generatedFile_, ec);
    // The folder is removed only if it is empty, and a failure is ignored.
    std::filesystem::remove(std::filesystem::path(generatedFile_).parent_path(), ec);
  }
  Notice("driver trace file: " + TracePath());
  if (record_) {
    record_->Close();
    std::string names;
    for (const PortState &p : ports_) {
      if (p.RecordMask != 0) names += (names.empty() ? "" : ", ") + p.Row.Name;
    }
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::absolute(recordPath_, ec);
    Notice("this run's trace lines of port " + names + " (at its TraceLevel; the program asked the driver " +
           "for more): " + (ec ? recordPath_ : shown.string()));
  }
}

int Host::Run() {
  if (!CheckConfiguration()) return kExitUsage;
  if (options_.Check) {
    Notice("the configuration holds " + std::to_string(tags_.Ports.size()) + " port(s), " +
           std::to_string(tags_.Units.size()) + " unit(s), " + std::to_string(tags_.Tags.size()) +
           " tag(s) and " + std::to_string(writes_.size()) +
           " write(s) without a mistake; the driver was not loaded (--check)");
    return kExitOk;
  }
  // --info prints its summary after the lines of its reads.
  if (options_.Info && options_.Mode == OutputMode::Auto) options_.Mode = OutputMode::Plain;
  mode_ = options_.Mode;
  if (mode_ == OutputMode::Auto) mode_ = StdoutIsTerminal() ? OutputMode::Table : OutputMode::Plain;
  if (mode_ == OutputMode::Table) EnableAnsiOutput();
  colour_ = mode_ == OutputMode::Table && StdoutIsTerminal() && std::getenv("NO_COLOR") == nullptr;
  InstallStopHandlers();
  if (!PrepareParameters()) {
    // Shutdown is not reached on this path, so a simulator that was already created is stopped
    // here.
    if (simulator_) simulator_->Stop();
    return kExitRuntime;
  }
  // Each step runs only if the one before succeeded. Shutdown follows in either case and closes
  // whatever ports were opened.
  bool ok = StartDriver() && OpenPorts() && OpenUnits();
  if (ok) Poll();
  Shutdown();
  // This can run after Shutdown because it uses only the rows and states the host keeps itself.
  // Here it also comes after the events of late answers.
  if (options_.Info && mode_ == OutputMode::Plain) PrintInfo();
  if (!ok) return unitNotOpened_ ? kExitNoConnection : kExitRuntime;
  return ExitCode();
}

// What --info found: per port its connection, per unit the device's version,
// name and whether it answered its unit open.
void Host::PrintInfo() {
  std::string out;
  for (const PortState &p : ports_) {
    const std::string &state = p.Row.State, &detail = p.Row.Detail;
    out += "Port " + p.Row.Name + ": " +
           (state.empty()                 ? "not opened"
            : detail.rfind(state, 0) == 0 ? detail  // "connected from 127.0.0.1:50000"
            : detail.empty()              ? state
                                          : state + " (" + detail + ")") +
           "\n";
    // units_ is still empty if the start failed before OpenUnits, hence the second bound.
    for (size_t i = 0; i < tags_.Units.size() && i < units_.size(); ++i) {
      const UnitDef &def = tags_.Units[i];
      if (!EqualNoCase(def.Port, p.Row.Name)) continue;
      const UnitState &u = units_[i];
      std::string version = "-", name = "-";
      for (const TagRow &row : rows_) {
        // These names must match the ones ReplaceTags builds for --info. A value that was never
        // read stays "-".
        if (row.Name == def.Name + ".Version" && row.HasValue) version = row.Value;
        if (row.Name == def.Name + ".Name" && row.HasValue) name = "\"" + row.Value + "\"";
      }
      const std::string state = !u.Answered ? "its open was not answered"
                                : u.OpenError == 0
                                    ? "online: it answered its device information"
                                    : "not online: unit open answered " + DescribeDriverError(u.OpenError);
      out += "  Unit " + def.Name + " (ADS port " + def.Address + "): version " + version + ", name " + name +
             "; " + state + "\n";
    }
  }
  Write(out);
}

// A read tag that was never answered, or whose last answer was 23
// ConnectionFailed, means no connection: scripts get their own code for it
// (unless the output was closed first and ended the run).
int Host::ExitCode() {
  std::string failed, unconnected;
  for (const TagRow &row : rows_) {
    const bool noAnswer = !row.HasAnswer && row.Read && !outputClosed_;
    if (noAnswer || (row.HasAnswer && row.Error == kConnectionFailed))
      unconnected += (unconnected.empty() ? "" : ", ") + row.Name;
    else if (row.HasAnswer && row.Error != 0)
      failed += (failed.empty() ? "" : ", ") + row.Name;
  }
  if (!unconnected.empty()) {
    Notice("no connection: " + unconnected + " got no answer or 23 ConnectionFailed last (exit code " +
           std::to_string(kExitNoConnection) + ")" +
           (failed.empty() ? "" : "; the last answer of " + failed + " was a driver error"));
    return kExitNoConnection;
  }
  if (failed.empty()) return kExitOk;
  Notice("the last answer of " + failed + " was a driver error (exit code " + std::to_string(kExitTagErrors) +
         ")");
  return kExitTagErrors;
}

}  // namespace host

int RunHost(const Options &options, const std::string &programDirectory) {
  host::Host host(options, programDirectory);
  return host.Run();
}

}  // namespace hostcli
