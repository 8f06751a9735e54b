/*
 * Runs the whole host session: check the configuration, load the driver, open ports and units,
 * poll the tags, then cancel, close and unload. Requests go out as DCBs from the main thread. The
 * driver's completion and trace callbacks only queue into two locked boxes, which the main thread
 * empties to update rows, print events and explain failures. The memory behind each DCB and open
 * port must stay alive until the driver has given it back, so Shutdown runs after every attempt to
 * start the driver, even a failed one.
 */
#include "HostRun.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "Display.h"
#include "DriverErrors.h"
#include "HostAbi.h"
#include "NVRegionControl.h"
#include "ParameterFile.h"
#include "PlcSimulator.h"
#include "StandInHost.h"
#include "System.h"
#include "TagList.h"
#include "Text.h"
#include "TraceCauses.h"
#include "Values.h"
#include "WriteList.h"

namespace hostcli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kOwnerName = "orvante-host";
constexpr const char *kProtocolName = "ORVANTE";
// A unit open is answered by the driver within three quarters of its watch
// time (30 s by default); this bound only catches a driver that never answers.
constexpr int kUnitOpenWaitMs = 60000;

// The kind decides which part of a Request is in use: UnitOpen sends the UnitOpen record, while
// Read and Write send Data. Handle branches on it too.
enum class RequestKind { Read, Write, UnitOpen };

// One DCB of the host with the memory its command needs. The DCB comes first,
// so the completion function finds the request from the record's address.
struct Request {
  DCB Dcb;
  uint8_t HostTail[16];
  // Issue clears this before a read and Poll fills it once before a write. Handle decodes a read's
  // answer from it.
  alignas(8) uint8_t Data[kDcbDataAreaSize + 4];
  UnitOpenRecord UnitOpen;
  RequestKind Kind;
  int Index;         // tag index (read, write) or unit index (unit open)
  int Write;         // index in the write list (write)
  int Answers;       // completions since the request was sent; guarded by the box lock
  bool Outstanding;  // sent and not yet handed back (main thread only)
  Clock::time_point Sent;
};
static_assert(std::is_standard_layout<Request>::value, "the DCB must sit at the start of a request");

// Completed requests, handed from the driver's threads to the main loop.
struct CompletionBox {
  std::mutex Lock;
  std::condition_variable Wake;
  std::vector<Request *> Done;
  // Counts completions beyond the first for one sending; Shutdown reports the total.
  uint64_t Twice = 0;
};

// The completion function gets nothing but the DCB, so the box has to be reachable without an
// object. A local static is built once, even if several threads arrive first together.
CompletionBox &Box() {
  static CompletionBox box;
  return box;
}

// Only queues the request and wakes the main loop; results are read later by Handle. The host
// never holds this lock while it calls the driver, so a completion that comes inside such a call
// cannot deadlock.
int32_t ORV_CDECL OnCompletion(DCB *dcb) {
  Request *r = reinterpret_cast<Request *>(dcb);
  CompletionBox &box = Box();
  std::lock_guard<std::mutex> hold(box.Lock);
  if (++r->Answers > 1) ++box.Twice;
  box.Done.push_back(r);
  box.Wake.notify_all();
  return 0;
}

// Lines of the driver's host trace function (command 15), handed from the
// driver's threads to the main loop. Each port gets a function of its own, so
// the line's port is known.
struct TraceLineIn {
  int Port;
  std::string Text;
  std::vector<uint8_t> Data;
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

// Bounds the memory used if lines arrive faster than the main loop drains them. Lines over the
// limit are counted and dropped.
constexpr size_t kMaxQueuedTraceLines = 200000;
constexpr int kMaxTracedPorts = 256;

// The callback has no argument for the port, so the port's list index is built into the function
// as a template argument. Text and bytes are copied because the main thread reads them later, and
// the copy is made before the lock is taken to keep the lock short.
template <int Port>
void ORV_CDECL OnTraceLine(const char *text, const void *data, int32_t count) {
  TraceLineIn line;
  line.Port = Port;
  line.Text = text != nullptr ? text : "";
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

// Makes one OnTraceLine instance per index at compile time: entry 3 is OnTraceLine<3>.
template <size_t... I>
constexpr std::array<HostTraceFn, sizeof...(I)> TraceFunctions(std::index_sequence<I...>) {
  return {{&OnTraceLine<static_cast<int>(I)>...}};
}

// A port index of 256 or more gets a null pointer, as no instance exists for it.
HostTraceFn TraceFunctionOf(int port) {
  static const std::array<HostTraceFn, kMaxTracedPorts> functions =
      TraceFunctions(std::make_index_sequence<kMaxTracedPorts>());
  return port >= 0 && port < kMaxTracedPorts ? functions[static_cast<size_t>(port)] : nullptr;
}

// Zero-filled memory with an alignment that suits any record the driver keeps in it.
class Block {
 public:
  // A size of zero becomes one byte, so Data is a real address even then.
  explicit Block(size_t size) : size_(size ? size : 1) {
    data_ = ::operator new(size_, std::align_val_t(64));
    std::memset(data_, 0, size_);
  }
  // Memory from the aligned operator new must be released with the same alignment.
  ~Block() { ::operator delete(data_, std::align_val_t(64)); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  void *Data() const { return data_; }

 private:
  size_t size_;
  void *data_;
};

// Copies up to the first zero byte or max bytes, so a field without a terminator is not read past
// its end. A null pointer gives an empty text.
std::string BoundedText(const char *p, size_t max) {
  std::string s;
  for (size_t i = 0; p != nullptr && i < max && p[i] != '\0'; ++i) s += p[i];
  return s;
}

// Holds what the driver was given for a port. The open record points to the two blocks, and all
// three live on the heap, so moving a PortState into ports_ leaves their addresses unchanged.
struct PortState {
  int Def = -1;
  // The index the driver returned from the open; requests use this one, not Def.
  int16_t Index = -1;
  bool Open = false;
  std::unique_ptr<Block> Memory, Units;
  std::vector<uint8_t> OpenRecord;
  PortRow Row;
  std::unique_ptr<CauseTracker> Causes;
};

struct UnitState {
  int Port = -1;  // index in ports_
  int16_t Index = -1;
  bool Usable = false;
};

class Host {
 public:
  Host(const Options &options, std::string programDirectory)
      : options_(options), programDirectory_(std::move(programDirectory)) {}
  int Run();

 private:
  bool CheckConfiguration();
  bool PrepareParameters();
  bool StartDriver();
  bool OpenPorts();
  bool OpenUnits();
  void Poll();
  void Shutdown();
  void Issue(Request &r);
  void Handle(Request &r);
  void FetchStatistics(bool emit);
  void Emit(const Event &e);
  std::vector<Cause> CausesOf(const Request &r, const ItemKey *key);
  void DrainTraces();
  bool RoundsDone() const;
  void Draw();
  std::string Heading(const std::string &title) const;
  double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void Notice(const std::string &text) { std::fprintf(stderr, "orvante-host: %s\n", text.c_str()); }
  std::string TracePath() const;

  Options options_;
  std::string programDirectory_;
  OutputMode mode_ = OutputMode::Plain;
  bool colour_ = false;
  TagList tags_;
  std::vector<WriteRequest> writes_;
  // NVEDIT/DATA from the parameter file, the base of the trace file's path.
  std::string dataDirectory_;
  std::string iniText_;
  std::string parameterFile_, generatedFile_;
  uint32_t watchTimeMs_ = 30000;
  std::unique_ptr<plcsim::PlcSimulator> simulator_;
  standin::DriverLibrary driver_;
  // Points to the driver's own record, so it must not be used after the driver is unloaded.
  const DriverInfoRecord *info_ = nullptr;
  std::vector<PortState> ports_;
  std::vector<UnitState> units_;
  // Owns the requests. Other places keep plain pointers to them, which survive growth of the
  // vector because only the owning pointers move.
  std::vector<std::unique_ptr<Request>> requests_;
  // reads_, due_ and readRounds_ run in parallel: entry k of each belongs to the same read
  // request.
  std::vector<Request *> reads_;
  std::vector<Clock::time_point> due_;
  std::vector<TagRow> rows_;
  // These records hold pointers to texts in tags_, so the tag list must not change after
  // registration.
  std::vector<BoardRecord> boardRecords_;
  std::vector<PortRecord> portRecords_;
  Clock::time_point start_ = Clock::now();
  // Counts answers, failed ones included, so a tag that keeps failing cannot hold up a limited
  // run.
  std::vector<int> readRounds_;
  size_t writesAnswered_ = 0;
  // The part of the box's running total already reported.
  uint64_t droppedTraces_ = 0;
  uint64_t sent_ = 0, answered_ = 0;
};

// Where the driver puts the tag in ADS terms: the index group of its type and
// its byte offset and size (texts count bytes, the others elements of width bits).
ItemKey ItemKeyOf(const TagDef &tag) {
  ItemKey key;
  const int32_t type = tag.UnitType;
  key.IndexGroup = type >= 0 && type <= 3 ? 0xF020u : type >= 4 && type <= 7 ? 0xF030u : 0x4020u;
  const bool text = IsTextUnitType(type);
  // Example: address 5 with 16-bit elements gives offset 5 * 16 / 8 = 10, while a text at address
  // 5 stays at 5. Single bits round down to their byte, so bit 10 is in byte 1.
  key.ByteOffset = static_cast<uint32_t>(tag.Address) * static_cast<uint32_t>(text ? 8 : tag.BitWidth) / 8;
  key.ByteSize = ByteSizeOf(tag);
  return key;
}

// Falls back to a placeholder when the options yield no key, so messages can still show the form
// the key takes.
std::string RouterKey(const PortDef &def) {
  std::string key;
  return RouterKeyName(def.Options, &key) ? key : "AMS<netid>";
}

bool Host::CheckConfiguration() {
  // Mistakes are collected from every source and printed together, so one run shows them all.
  std::vector<Diagnostic> errors;
  std::string reason;
  // Writes refer to tags, so they are parsed only once the tag list has loaded.
  if (LoadTagList(options_.TagsPath, &tags_, &errors)) {
    for (const std::string &w : options_.Writes) AddWrite(tags_, w, "--write", 0, &writes_, &errors);
    if (!options_.WriteFile.empty()) {
      std::string text;
      if (!ReadTextFile(options_.WriteFile, &text, &reason)) {
        errors.push_back({options_.WriteFile, 0, "cannot read the write file: " + reason});
      } else {
        ParseWriteFile(tags_, text, options_.WriteFile, &writes_, &errors);
      }
    }
  }
  if (!ReadTextFile(options_.IniPath, &iniText_, &reason))
    errors.push_back({options_.IniPath, 0, "cannot read the parameter file: " + reason});
  for (const Diagnostic &d : errors) std::fprintf(stderr, "%s\n", d.Text().c_str());
  if (!errors.empty()) {
    Notice(std::to_string(errors.size()) + " mistake(s) in the configuration; the driver was not loaded");
    return false;
  }
  std::vector<std::string> portNames;
  for (const PortDef &p : tags_.Ports) portNames.push_back(p.Name);
  // These findings are printed but do not stop the run, unlike the errors above.
  for (const Diagnostic &d : CheckParameterFile(iniText_, options_.IniPath, portNames))
    std::fprintf(stderr, "%s\n", d.Text().c_str());
  // A text shorter than its tag: the driver writes it and its zero, nothing behind.
  for (const WriteRequest &w : writes_) {
    const TagDef &tag = tags_.Tags[static_cast<size_t>(w.Tag)];
    const uint32_t size = ByteSizeOf(tag);
    // Example: a tag of 81 bytes and a write of 6 leave the last 75 bytes in the PLC as they were.
    if (KindOf(tag) != ValueKind::Text || w.Bytes.size() >= size) continue;
    Notice("the write to " + tag.Name + " sends " + std::to_string(w.Bytes.size()) +
           " byte(s), the text and its terminating zero; the PLC's " + std::to_string(size - w.Bytes.size()) +
           " byte(s) behind them in the tag keep their values");
  }
  return true;
}

// The port's value of a per-port key: its own section wins over [ORVANTE].
std::string PortString(const std::string &port, const char *key, const char *deflt) {
  // The common value is looked up first and then serves as the default for the port's own section.
  const std::string common = GetConfigString("ORVANTE", key, deflt);
  return GetConfigString(("ORVANTE." + port).c_str(), key, common.c_str());
}

int32_t PortInt(const std::string &port, const char *key, int32_t deflt) {
  return GetConfigInt(("ORVANTE." + port).c_str(), key, GetConfigInt("ORVANTE", key, deflt));
}

// Lines of these levels reach the host trace function for the failure causes
// and the connection events: failures, reads, writes, connection and frames
// (the device's answers with their result codes).
constexpr uint32_t kCauseLevels = 1 | 2 | 4 | 32 | 128;
// A port that writes the trace file gets only the connection lines added, so
// its file does not fill with frames it did not ask for.
constexpr uint32_t kLogFileLevels = 1 | 32;
// Bytes of a frame that reach the trace function when no trace file is
// written: enough for the results of a full sum read.
constexpr int32_t kCauseByteLimit = 4096;

// Reads what the host needs from the parameter file. With --simulate it
// starts the simulator and points the ports' router keys at it; for the
// failure causes and connection events it raises the ports' TraceLevel where
// the lines it needs are missing. Either way the driver then reads a copy of
// the file, removed at exit.
bool Host::PrepareParameters() {
  parameterFile_ = options_.IniPath;
  NVR_SetParameterFile(parameterFile_.c_str());
  dataDirectory_ = GetConfigString("NVEDIT", "DATA", "");
  // The data directory is the host's: it exists before the driver makes its
  // trace folder inside it.
  if (!dataDirectory_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(NativePath(dataDirectory_), ec);
  }
  // Clamped before the cast, as a negative number would otherwise turn into a huge unsigned time.
  watchTimeMs_ = static_cast<uint32_t>(std::max<int32_t>(0, GetConfigInt("ORVANTE", "WatchTime", 30000)));
  std::string ini = iniText_;
  bool changed = false;
  // True if at least one port, or the common section, writes the trace file. The byte limit below
  // depends on it.
  bool anyLogFile = GetConfigInt("ORVANTE", "TraceToLogFile", 0) != 0;
  for (const PortDef &p : tags_.Ports) {
    const bool logFile = PortInt(p.Name, "TraceToLogFile", 0) != 0;
    anyLogFile = anyLogFile || logFile;
    const uint32_t mask = TraceMaskOf(PortString(p.Name, "TraceLevel", ""));
    const uint32_t need = logFile ? kLogFileLevels : kCauseLevels;
    // Missing bits are added and none is taken away: a mask of 64 on a port with a trace file
    // becomes 64 | 33 = 97.
    if ((mask & need) != need) {
      ini = WithSetting(ini, "ORVANTE." + p.Name, "TraceLevel", std::to_string(mask | need));
      changed = true;
    }
    if (logFile && (mask & 32) == 0)
      Notice("port " + p.Name +
             " writes the trace file: its TraceLevel gets 32 (connection lines) added, "
             "for the connection events this program shows");
    if (logFile && (mask & 128) == 0)
      Notice("port " + p.Name +
             " writes the trace file, and its TraceLevel has no 128 (frames): the device's "
             "result codes of failed reads cannot be shown (add 128 to see them)");
  }
  // The limit goes into the common section, so it is raised only if no port writes a trace file;
  // otherwise those files would grow too. TraceLimit stands in when TraceByteLimit is missing, and
  // 64 when both are.
  if (!anyLogFile && GetConfigInt("ORVANTE", "TraceByteLimit", GetConfigInt("ORVANTE", "TraceLimit", 64)) <
                         kCauseByteLimit) {
    ini = WithSetting(ini, "ORVANTE", "TraceByteLimit", std::to_string(kCauseByteLimit));
    changed = true;
  }
  if (options_.Simulate) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const PortDef &p : tags_.Ports) {
      std::string key;
      if (!RouterKeyName(p.Options, &key)) continue;
      // Ports that share a router key give one entry.
      bool known = false;
      for (const auto &kv : keys) known = known || kv.first == key;
      if (!known) keys.push_back({key, ""});
    }
    plcsim::SimulatorConfig config;
    // Port 0 lets the system pick a free port, so Port() is asked only after Start has succeeded.
    config.TcpPort = 0;
    config.BindAddress = "127.0.0.1";
    simulator_ = std::make_unique<plcsim::PlcSimulator>(config);
    std::string error;
    if (!simulator_->Start(&error)) {
      Notice("cannot start the PLC simulator: " + error);
      return false;
    }
    simulator_->StartExampleData();
    const std::string router = "127.0.0.1:" + std::to_string(simulator_->Port());
    for (auto &kv : keys) kv.second = router;
    ini = WithRouterKeys(ini, keys);
    changed = true;
    Notice("SIMULATED: every port talks to the built-in PLC simulator on " + router +
           ", not to a PLC; its values are invented");
  }
  if (!changed) return true;
  std::error_code ec;
  // The random number in the folder name keeps hosts that run at the same time from sharing a
  // copy.
  std::mt19937 random(std::random_device{}());
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path(ec) / ("orvante-host-" + std::to_string(random() % 1000000000u));
  std::filesystem::create_directories(folder, ec);
  generatedFile_ = (folder / "Nerovis.INI").string();
  std::ofstream out(generatedFile_, std::ios::binary | std::ios::trunc);
  out << ini;
  // Closing flushes the stream, so the test below also sees a write that fails only at that point,
  // such as on a full disk.
  out.close();
  if (!out) {
    Notice("cannot write the parameter file copy " + generatedFile_);
    return false;
  }
  // From here on StartDriver hands the copy to the driver instead of the user's file.
  parameterFile_ = generatedFile_;
  Notice("the driver reads " + generatedFile_ + ", a copy of " + options_.IniPath + " with " +
         (simulator_ ? "the router keys pointed at the simulator and " : "") +
         "the trace levels this program needs; it is removed at exit");
  return true;
}

bool Host::StartDriver() {
  // Without a given path the driver is expected beside the program.
  std::string path = options_.DriverPath;
  if (path.empty())
    path = (std::filesystem::path(programDirectory_) / standin::DefaultDriverFileName()).string();
  std::string error;
  if (!driver_.Load(path, parameterFile_, &error)) {
    Notice("cannot load the driver " + path + ": " + error);
    return false;
  }
  // Initialisation comes before the first command.
  standin::SendInitialise(driver_.Entry());
  DCB d{};
  // Command 16 puts the address of the driver's information record into the first element.
  // OpenPorts needs that record for the memory sizes, so an answer without it ends the start.
  void *area[2] = {nullptr, nullptr};
  d.Cmd = 16;
  d.DataArea = area;
  driver_.Call(&d);
  info_ = static_cast<const DriverInfoRecord *>(area[0]);
  if (d.Busy != 0 || d.DriverError != 0 || info_ == nullptr) {
    Notice("the driver gave no driver information (command 16): " + DescribeDriverError(d.DriverError));
    return false;
  }
  // Registration: the board and every port of the tag list, with their special options.
  boardRecords_.resize(tags_.Boards.size());
  for (size_t i = 0; i < tags_.Boards.size(); ++i) {
    boardRecords_[i] = BoardRecord{};
    // The records carry bare pointers: the names are constants or texts owned by tags_, which
    // lives as long as the host.
    boardRecords_[i].OwnerName = kOwnerName;
    boardRecords_[i].BoardName = tags_.Boards[i].Name.c_str();
    boardRecords_[i].ProtocolName = kProtocolName;
  }
  portRecords_.resize(tags_.Ports.size());
  for (size_t i = 0; i < tags_.Ports.size(); ++i) {
    portRecords_[i] = PortRecord{};
    portRecords_[i].OwnerName = kOwnerName;
    portRecords_[i].PortName = tags_.Ports[i].Name.c_str();
    portRecords_[i].BoardName = tags_.Ports[i].Board.c_str();
    portRecords_[i].SpecialOptions = tags_.Ports[i].Options.c_str();
  }
  RegistrationRecord reg{};
  reg.BoardCount = static_cast<int16_t>(boardRecords_.size());
  reg.PortCount = static_cast<int16_t>(portRecords_.size());
  reg.Boards = boardRecords_.data();
  reg.Ports = portRecords_.data();
  reg.OwnerName = kOwnerName;
  DCB r{};
  r.Cmd = 18;
  r.DataArea = &reg;
  driver_.Call(&r);
  // The outcome of the registration is taken from HostStatus, not from DriverError as for the
  // other commands here.
  if (r.HostStatus != 0) {
    Notice("the driver refused the registration of the boards and ports (command 18)");
    return false;
  }
  return true;
}

bool Host::OpenPorts() {
  for (size_t i = 0; i < tags_.Ports.size(); ++i) {
    const PortDef &def = tags_.Ports[i];
    PortState p;
    p.Def = static_cast<int>(i);
    p.Row.Name = def.Name;
    int slots = 0;
    // One slot for each unit of the tag list on this port, matched without regard to case, and at
    // least one so the block is not empty.
    for (const UnitDef &u : tags_.Units) slots += EqualNoCase(u.Port, def.Name) ? 1 : 0;
    slots = std::max(slots, 1);
    p.Memory = std::make_unique<Block>(info_->PortContextSize);
    p.Units = std::make_unique<Block>(static_cast<size_t>(slots) * info_->UnitContextSize);
    // The port name starts inside the record and runs on behind it, so the buffer is sized by the
    // name: four letters need nameAt + 5 bytes. The zero fill supplies the terminator.
    const size_t nameAt = offsetof(PortOpenRecord, PortName);
    p.OpenRecord.assign(nameAt + def.Name.size() + 1, 0);
    PortOpenRecord *rec = reinterpret_cast<PortOpenRecord *>(p.OpenRecord.data());
    rec->UnitSlots = static_cast<int16_t>(slots);
    rec->PortMemory = p.Memory->Data();
    rec->Units = p.Units->Data();
    std::memcpy(p.OpenRecord.data() + nameAt, def.Name.c_str(), def.Name.size());
    DCB d{};
    d.Cmd = 1;
    d.PortIndex = static_cast<int16_t>(i);
    d.DataArea = rec;
    driver_.Call(&d);
    // The list position goes in and the driver's own index comes back in the same field.
    p.Index = d.PortIndex;
    // An open counts only if it is finished when the call returns; a DCB still busy is treated as
    // a failure.
    p.Open = d.Busy == 0 && d.DriverError == 0;
    uint32_t timeOut = static_cast<uint32_t>(PortInt(def.Name, "TimeOut", 10000));
    const int32_t reconnectDelay = PortInt(def.Name, "ReconnectDelay", 0);
    int routers = 0;
    // Counts the router addresses, skipping empty entries: "a, b," gives 2.
    for (const std::string &entry : SplitOn(PortString(def.Name, RouterKey(def).c_str(), ""), ','))
      routers += Trim(entry).empty() ? 0 : 1;
    p.Causes = std::make_unique<CauseTracker>(watchTimeMs_, std::max<uint32_t>(timeOut, 10),
                                              reconnectDelay > 0 ? static_cast<uint32_t>(reconnectDelay) : 0,
                                              routers);
    if (p.Open) {
      // The driver's trace lines of this port reach the program from now on
      // (mode 0: the lines its TraceLevel selects, and every failure).
      DCB t{};
      t.Cmd = 15;
      t.PortIndex = p.Index;
      t.UnitIndex = 0;
      // Command 15 takes the trace function in the Completion field, hence the casts between
      // function pointer types. Lines that arrive before this port is in ports_ wait in the box,
      // because only the main thread drains it and does not do so here.
      t.Completion = reinterpret_cast<DcbCompletionFn>(
          reinterpret_cast<void (*)()>(TraceFunctionOf(static_cast<int>(i))));
      driver_.Call(&t);
    }
    Event e;
    e.Time = Now();
    e.Kind = "port";
    e.Name = def.Name;
    e.Simulated = simulator_ != nullptr;
    e.State = p.Open ? "open" : "open_failed";
    e.Detail = p.Open ? "router " + PortString(def.Name, RouterKey(def).c_str(), "")
                      : DriverErrorMeaning(d.DriverError);
    e.Error = d.DriverError;
    e.Status = d.HostStatus;
    p.Row.State = e.State;
    p.Row.Detail = e.Detail;
    p.Row.StateTime = e.Time;
    Emit(e);
    // Saved before the move, as p should not be read after it.
    const bool ok = p.Open;
    // A port that failed is kept as well; Shutdown skips it because Open is false.
    ports_.push_back(std::move(p));
    if (!ok) {
      Notice("port " + def.Name + " did not open: " + DescribeDriverError(d.DriverError));
      if (d.DriverError == 30) {
        Notice("set the router address of the port's NetId, " + RouterKey(def) +
               "=host[:port] in [ORVANTE] or [ORVANTE." + def.Name +
               "] (see docs/parameters.md), or run with --simulate to try the built-in simulator");
      }
      return false;
    }
  }
  return true;
}

// Opens the units one at a time and waits for each answer, since Poll needs the unit index the
// driver returns.
bool Host::OpenUnits() {
  units_.resize(tags_.Units.size());
  for (size_t i = 0; i < tags_.Units.size(); ++i) {
    const UnitDef &def = tags_.Units[i];
    UnitState &u = units_[i];
    u.Port = tags_.FindPort(def.Port);
    auto owned = std::make_unique<Request>();
    Request &r = *owned;
    requests_.push_back(std::move(owned));
    std::memset(&r.UnitOpen, 0, sizeof r.UnitOpen);
    r.UnitOpen.UnitName = def.Name.c_str();
    r.UnitOpen.UnitAddress = def.Address.c_str();
    r.Kind = RequestKind::UnitOpen;
    r.Index = static_cast<int>(i);
    r.Dcb.Cmd = 3;
    r.Dcb.PortIndex = ports_[static_cast<size_t>(u.Port)].Index;
    r.Dcb.DataArea = &r.UnitOpen;
    Issue(r);
    {
      std::unique_lock<std::mutex> hold(Box().Lock);
      const auto deadline = Clock::now() + std::chrono::milliseconds(kUnitOpenWaitMs);
      // Waits in slices of 100 ms so that a stop request is noticed even if no completion arrives.
      while (r.Answers == 0 && !StopRequested() && Clock::now() < deadline) {
        Box().Wake.wait_for(hold, std::chrono::milliseconds(100));
      }
    }
    bool answered;
    {
      std::lock_guard<std::mutex> hold(Box().Lock);
      answered = r.Answers > 0;
    }
    if (!answered) {
      Notice("unit " + def.Name + " open was not answered; cancelling it");
      // The driver may be looking at the record right now: the command is one byte, stored atomically.
      __atomic_store_n(&r.Dcb.Cmd, static_cast<int8_t>(7), __ATOMIC_RELAXED);
      driver_.Call(&r.Dcb);
      return false;
    }
    // The requests are taken out under the lock but handled after it is released, so the driver's
    // threads are not held up while events are printed.
    std::vector<Request *> done;
    {
      std::lock_guard<std::mutex> hold(Box().Lock);
      done.swap(Box().Done);
    }
    for (Request *d : done) Handle(*d);
    const int32_t error = r.Dcb.DriverError;
    // 22 and 26 leave no unit record behind; the tags of the unit cannot be asked for.
    if (error == 22 || error == 26) {
      Notice("unit " + def.Name + " did not open: " + DescribeDriverError(error));
      return false;
    }
    // Read requests and writes made in Poll carry this index. Errors other than 22 and 26 still
    // leave the unit in use.
    u.Index = r.Dcb.UnitIndex;
    u.Usable = true;
    if (error != 0)
      Notice("unit " + def.Name + ": " + DescribeDriverError(error) + "; its tags are polled anyway");
  }
  return true;
}

// Sends a request that is not outstanding. All its bookkeeping is reset before the call, because
// the completion may arrive on another thread before the call returns; a later reset would wipe
// out that answer.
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
  // Clears the last answer so that old bytes cannot be taken for new ones.
  if (r.Kind == RequestKind::Read) std::memset(r.Data, 0, sizeof r.Data);
  ++sent_;
  driver_.Call(&r.Dcb);
}

// Turns one completed request into an event and an updated row. It runs on the main thread without
// the box lock.
void Host::Handle(Request &r) {
  // A request queued twice is handled once; the second entry finds the flag already cleared.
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
  // Compared before the row is overwritten below. The first answer counts as a change.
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
    e.Value = e.Text ? EscapeText(w.Bytes.data(), w.Bytes.size()) : w.Value;
    e.Raw = HexBytes(w.Bytes.data(), w.Bytes.size());
    e.Bytes = static_cast<int>(w.Bytes.size());
    row.WriteResult = "wrote " + (e.Text ? "\"" + e.Value + "\"" : e.Value) + ": " +
                      (e.Error == 0 ? "ok" : std::to_string(e.Error) + " " + DriverErrorName(e.Error));
    // A write-only tag has no reads to supply a value, so the value written stands in for it in
    // the table. A tag that is also read keeps showing what was read.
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
    // Limits the bytes decoded to the largest tag size.
    const uint32_t size = std::min<uint32_t>(ByteSizeOf(tag), kMaxTagBytes);
    e.HasValue = true;
    e.Value = DecodeValue(tag, r.Data, size);
    if (tag.UnitType != kDeviceVersionType && tag.UnitType != kDeviceNameType) e.Raw = HexBytes(r.Data, size);
    const bool changedValue = !row.HasValue || row.Value != e.Value;
    if (changedValue) row.ChangedTime = e.Time;
    row.Causes.clear();
    row.HasValue = true;
    row.Value = e.Value;
    row.ValueTime = e.Time;
    // Reads are printed only on a change: the answers 5, 5, 6 give two events, and an error that
    // repeats gives one. The row's times and counters are still updated.
    if (changedValue || changedStatus) Emit(e);
  } else if (changedStatus) {
    Emit(e);
  }
  const size_t k = static_cast<size_t>(std::find(reads_.begin(), reads_.end(), &r) - reads_.begin());
  // The next read is timed from the sending, not the answer. With a period of 1000 ms, an answer
  // after 200 ms leaves the next read at 1000 ms; one after 2500 ms makes it due at once, and the
  // missed periods are not made up.
  due_[k] = std::max(r.Sent + std::chrono::milliseconds(tag.PeriodMs), Clock::now());
  ++readRounds_[k];
}

std::vector<Cause> Host::CausesOf(const Request &r, const ItemKey *key) {
  // The queued lines must reach the trackers first, or Take would miss those that explain this
  // very failure.
  DrainTraces();
  for (PortState &p : ports_) {
    if (p.Index != r.Dcb.PortIndex || !p.Causes) continue;
    // Only the low 32 bits of the DCB's address are passed on to identify the request.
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
    // Swapping keeps the lock short; feeding and printing happen without it.
    lines.swap(Traces().Lines);
    dropped = Traces().Dropped;
  }
  // The box keeps a running total, so only the difference since the last warning is reported.
  if (dropped != droppedTraces_) {
    Notice("WARNING: " + std::to_string(dropped - droppedTraces_) + " trace line(s) could not be kept");
    droppedTraces_ = dropped;
  }
  for (const TraceLineIn &line : lines) {
    if (line.Port < 0 || static_cast<size_t>(line.Port) >= ports_.size()) continue;
    PortState &p = ports_[static_cast<size_t>(line.Port)];
    if (!p.Causes) continue;
    PortEvent pe;
    // Most of the work ends here: a line that makes no port event has still been fed to the
    // tracker.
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
    // The delay becomes a point in time so the table can count down between events.
    p.Row.NextAttemptAt = pe.NextAttemptS >= 0 ? e.Time + pe.NextAttemptS : -1;
    Emit(e);
  }
}

// Prints nothing in table mode, where Draw shows the rows instead. The flush lets a program
// reading from a pipe see each line at once.
void Host::Emit(const Event &e) {
  if (mode_ == OutputMode::Plain) std::printf("%s\n", PlainLine(e).c_str());
  if (mode_ == OutputMode::Json) std::printf("%s\n", JsonLine(e).c_str());
  if (mode_ != OutputMode::Table) std::fflush(stdout);
}

void Host::FetchStatistics(bool emit) {
  for (PortState &p : ports_) {
    if (!p.Open) continue;
    StatisticsBlock block{};
    DCB d{};
    d.Cmd = 14;
    d.PortIndex = p.Index;
    d.UnitIndex = 0;
    d.DataArea = &block;
    driver_.Call(&d);
    // On failure the port keeps its previous figures.
    if (d.Busy != 0 || d.DriverError != 0) continue;
    p.Row.Statistics.clear();
    p.Row.Statistics.push_back({"TimeoutCount", block.TimeoutCount});
    for (int k = 0; k < 20; ++k) {
      const std::string name =
          block.Names[k] != nullptr ? BoundedText(block.Names[k], 64) : "value " + std::to_string(k);
      if (name == "n/a") continue;
      p.Row.Statistics.push_back({name, block.Values[k]});
    }
    if (emit) {
      Event e;
      e.Time = Now();
      e.Kind = "stats";
      e.Name = p.Row.Name;
      e.Simulated = simulator_ != nullptr;
      e.Statistics = p.Row.Statistics;
      Emit(e);
    }
  }
}

// Needs info_, so it can be called only after StartDriver has succeeded and before the driver is
// unloaded.
std::string Host::Heading(const std::string &title) const {
  std::string heading = title + "  " + BoundedText(info_->Description, sizeof info_->Description) +
                        " ports " + std::to_string(ports_.size()) + ", tags " +
                        std::to_string(tags_.Tags.size()) + ", " + std::to_string(static_cast<int>(Now())) +
                        " s";
  if (options_.DurationSeconds > 0)
    heading += " of " + std::to_string(static_cast<int>(options_.DurationSeconds));
  if (simulator_) {
    heading +=
        "\n*** SIMULATED: the built-in PLC simulator on 127.0.0.1:" + std::to_string(simulator_->Port()) +
        " answers, not a PLC; its values are invented ***";
  }
  return heading;
}

void Host::Draw() {
  std::vector<PortRow> rows;
  for (const PortState &p : ports_) rows.push_back(p.Row);
  TableLook look;
  look.Colour = colour_;
  std::string text = RenderTable(Heading("orvante-host") + "  Ctrl-C stops", rows_, rows, Now(), look);
  // Moves the cursor home and overwrites the old screen, clearing the rest of each line and then
  // everything below. Wiping the whole screen on each redraw would flicker.
  std::string screen = "\x1b[H";
  for (char c : text) {
    if (c == '\n') screen += "\x1b[K";
    screen += c;
  }
  screen += "\x1b[J";
  std::fwrite(screen.data(), 1, screen.size(), stdout);
  std::fflush(stdout);
}

void Host::Poll() {
  rows_.resize(tags_.Tags.size());
  for (size_t i = 0; i < tags_.Tags.size(); ++i) {
    const TagDef &tag = tags_.Tags[i];
    rows_[i].Name = tag.Name;
    rows_[i].Read = tag.Read;
    rows_[i].Write = tag.Write;
    const UnitState &unit = units_[static_cast<size_t>(tags_.FindUnit(tag.Unit))];
    rows_[i].Port = tags_.Ports[static_cast<size_t>(unit.Port)].Name;
    // Builds a request for tag i and gives it to requests_. Poll uses the same request again for
    // every round of a read, so its DCB address stays the same.
    auto make = [&](RequestKind kind) {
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
    if (tag.Read) {
      reads_.push_back(make(RequestKind::Read));
      // Due from the program's start, so the first pass of the loop sends every read.
      due_.push_back(start_);
      readRounds_.push_back(0);
    }
    for (size_t w = 0; w < writes_.size(); ++w) {
      if (writes_[w].Tag != static_cast<int>(i)) continue;
      Request *r = make(RequestKind::Write);
      r->Write = static_cast<int>(w);
      std::memcpy(r->Data, writes_[w].Bytes.data(), std::min<size_t>(writes_[w].Bytes.size(), kDcbDataBytes));
    }
  }
  // Switches to the alternate screen, hides the cursor and clears; the end of Poll must undo this
  // so the terminal is left as it was.
  if (mode_ == OutputMode::Table) std::fputs("\x1b[?1049h\x1b[?25l\x1b[2J", stdout);
  // Writes go first, in the order given; reads follow at their periods.
  for (auto &owned : requests_) {
    if (owned->Kind == RequestKind::Write) Issue(*owned);
  }
  // The duration counts from the creation of the host, so the time spent opening ports and units
  // is part of it.
  const auto end =
      options_.DurationSeconds > 0
          ? start_ + std::chrono::milliseconds(static_cast<int64_t>(options_.DurationSeconds * 1000))
          : Clock::time_point::max();
  const auto statsPeriod = std::chrono::milliseconds(mode_ == OutputMode::Table ? 1000 : 10000);
  // The table needs figures for its first drawing; the line modes wait one full period.
  auto nextStats = Clock::now() + (mode_ == OutputMode::Table ? std::chrono::milliseconds(0) : statsPeriod);
  auto nextDraw = Clock::now();
  while (!StopRequested() && Clock::now() < end && !RoundsDone()) {
    auto now = Clock::now();
    DrainTraces();
    for (size_t k = 0; k < reads_.size(); ++k) {
      const bool more = options_.Rounds == 0 || readRounds_[k] < options_.Rounds;
      // A read still outstanding is not sent again, so a slow device has at most one request per
      // read tag.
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
    // The wait is capped at 50 ms because neither a trace line nor a stop request signals this
    // condition variable.
    auto wake = std::min(end, now + std::chrono::milliseconds(50));
    for (size_t k = 0; k < reads_.size(); ++k) {
      if (!reads_[k]->Outstanding) wake = std::min(wake, due_[k]);
    }
    std::vector<Request *> done;
    {
      std::unique_lock<std::mutex> hold(Box().Lock);
      // The predicate covers completions queued before the wait began and ignores false wake-ups.
      Box().Wake.wait_until(hold, wake, [] { return !Box().Done.empty(); });
      done.swap(Box().Done);
    }
    for (Request *r : done) Handle(*r);
  }
  // Picks up lines that arrived since the last pass, so the final output includes them.
  DrainTraces();
  if (mode_ == OutputMode::Table) {
    FetchStatistics(false);
    // Returns to the normal screen first, so the last table stays visible after the program ends.
    std::fputs("\x1b[?25h\x1b[?1049l", stdout);
    std::vector<PortRow> rows;
    for (const PortState &p : ports_) rows.push_back(p.Row);
    TableLook look;
    look.Colour = false;
    std::fputs(RenderTable(Heading("orvante-host: last values"), rows_, rows, Now(), look).c_str(), stdout);
    std::fflush(stdout);
  } else {
    FetchStatistics(true);
  }
}

// With --once or --count: every read tag was answered that often and every
// write was answered.
bool Host::RoundsDone() const {
  // Zero means no limit, so only a stop request or the duration ends the loop.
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
  // Completions that came while the ports were closing are handled like the others, so their rows
  // still count for the exit code.
  std::vector<Request *> done;
  uint64_t twice;
  {
    std::lock_guard<std::mutex> hold(Box().Lock);
    done.swap(Box().Done);
    twice = Box().Twice;
  }
  for (Request *r : done) Handle(*r);
  uint64_t cancelled = 0, held = 0;
  for (auto &r : requests_) {
    if (!r->Outstanding) continue;
    // A request may come back without a completion in the queue; an idle DCB with the cancelled
    // status shows that the driver has let go of it.
    if (r->Dcb.Busy == 0 && r->Dcb.HostStatus == kHostStatusCancelled) {
      ++cancelled;
      r->Outstanding = false;
    } else {
      ++held;
    }
  }
  // Without a loaded driver no request was sent, so there is nothing to sum up.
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
      if (r->Outstanding) r.release();
    }
  }
  driver_.Unload();
  standin::ShutdownTimers();
  if (simulator_) simulator_->Stop();
  if (!generatedFile_.empty()) {
    std::error_code ec;
    std::filesystem::remove(generatedFile_, ec);
    // Removes the folder only if it is empty, as remove does not delete a folder with contents.
    std::filesystem::remove(std::filesystem::path(generatedFile_).parent_path(), ec);
  }
  Notice("driver trace file: " + TracePath());
}

std::string Host::TracePath() const {
  std::string dir = dataDirectory_;
  // The configured folder may come with or without its closing backslash.
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  const std::string native = NativePath(dir + "ORVANTE\\ORVANTE.log");
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(native, ec);
  const std::string shown = ec ? native : absolute.string();
  // The path is shown even if the file does not exist, with a hint at the settings that control
  // it.
  if (!std::filesystem::exists(shown, ec)) return shown + " (not written: see TraceLevel and TraceToLogFile)";
  return shown;
}

int Host::Run() {
  if (!CheckConfiguration()) return kExitUsage;
  mode_ = options_.Mode;
  if (mode_ == OutputMode::Auto) mode_ = StdoutIsTerminal() ? OutputMode::Table : OutputMode::Plain;
  if (mode_ == OutputMode::Table) EnableAnsiOutput();
  // Colour also needs a real terminal, because table mode can be chosen while the output is
  // redirected. NO_COLOR turns it off whatever its value.
  colour_ = mode_ == OutputMode::Table && StdoutIsTerminal() && std::getenv("NO_COLOR") == nullptr;
  InstallStopHandlers();
  if (!PrepareParameters()) {
    // This return skips Shutdown, so a simulator already started is stopped here.
    if (simulator_) simulator_->Stop();
    return kExitRuntime;
  }
  // Each step needs the one before it, and the first failure skips the rest. Shutdown below still
  // runs and closes whatever was opened.
  bool ok = StartDriver() && OpenPorts() && OpenUnits();
  if (ok) Poll();
  Shutdown();
  if (!ok) return kExitRuntime;
  std::string failed;
  // Only the last answer of a tag counts: one that failed earlier and then recovered does not
  // affect the exit code.
  for (const TagRow &row : rows_) {
    if (row.HasAnswer && row.Error != 0) failed += (failed.empty() ? "" : ", ") + row.Name;
  }
  if (failed.empty()) return kExitOk;
  Notice("the last answer of " + failed + " was a driver error (exit code " + std::to_string(kExitTagErrors) +
         ")");
  return kExitTagErrors;
}

}  // namespace

// The host lives for this one call, and the result is the program's exit code.
int RunHost(const Options &options, const std::string &programDirectory) {
  Host host(options, programDirectory);
  return host.Run();
}

}  // namespace hostcli
