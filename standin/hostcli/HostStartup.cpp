// The host's start: the configuration checked, the parameter file prepared for
// the driver, the driver loaded and registered, the ports and units opened.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Commissioning.h"
#include "DriverErrors.h"
#include "HostInternal.h"
#include "NVRegionControl.h"
#include "ParameterFile.h"
#include "System.h"
#include "Text.h"
#include "Values.h"

namespace hostcli {
namespace host {

namespace {

constexpr const char *kOwnerName = "orvante-host";
constexpr const char *kProtocolName = "ORVANTE";
// A unit open is answered by the driver within three quarters of its watch
// time (30 s by default); this bound only catches a driver that never answers.
constexpr int kUnitOpenWaitMs = 60000;

}  // namespace

std::string RouterKey(const PortDef &def) {
  std::string key;
  return RouterKeyName(def.Options, &key) ? key : "AMS<netid>";
}

bool Host::CheckConfiguration() {
  std::vector<Diagnostic> errors;
  std::string reason;
  bool tagsRead = LoadTagList(options_.TagsPath, &tags_, &errors);
  const bool replacing = options_.Info || !options_.AdHocReads.empty() || !options_.AdHocWrites.empty();
  // --info and the ad-hoc values need the ports and units only.
  if (replacing && !tagsRead && errors.size() == 1 && errors[0].Reason == "no tag is defined") {
    errors.clear();
    tagsRead = true;
  }
  if (tagsRead && replacing) ReplaceTags(&errors);
  if (tagsRead) {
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
  if (!ReadTextFile(options_.IniPath, &iniText_, &reason)) {
    errors.push_back({options_.IniPath, 0, "cannot read the parameter file: " + reason});
  } else if (tagsRead) {
    const ConfigurationCheck check = CheckBeforeLoad(iniText_, options_.IniPath, tags_, options_.TagsPath);
    errors.insert(errors.end(), check.Mistakes.begin(), check.Mistakes.end());
    for (const Diagnostic &d : check.Warnings) std::fprintf(stderr, "%s\n", d.Text().c_str());
    dataMissing_ = check.DataMissing;
  }
  for (const Diagnostic &d : errors) std::fprintf(stderr, "%s\n", d.Text().c_str());
  if (!errors.empty()) {
    Notice(std::to_string(errors.size()) + " mistake(s) in the configuration; the driver was not loaded");
    return false;
  }
  std::vector<std::string> portNames;
  for (const PortDef &p : tags_.Ports) portNames.push_back(p.Name);
  for (const Diagnostic &d : CheckParameterFile(iniText_, options_.IniPath, portNames))
    std::fprintf(stderr, "%s\n", d.Text().c_str());
  // A text shorter than its tag: the driver writes it and its zero, nothing behind.
  for (const WriteRequest &w : writes_) {
    const TagDef &tag = tags_.Tags[static_cast<size_t>(w.Tag)];
    const uint32_t size = ByteSizeOf(tag);
    if (KindOf(tag) != ValueKind::Text || w.Bytes.size() >= size) continue;
    Notice("the write to " + tag.Name + " sends " + std::to_string(w.Bytes.size()) +
           " byte(s), the text and its terminating zero; the PLC's " + std::to_string(size - w.Bytes.size()) +
           " byte(s) behind them in the tag keep their values");
  }
  return true;
}

// --info reads each unit's device version and name; --read and --write
// GROUP:OFFSET:TYPE name values without tags. Either way they take the place
// of the tag list's tags, which then gives only the ports and units.
void Host::ReplaceTags(std::vector<Diagnostic> *errors) {
  std::vector<TagDef> tags;
  if (options_.Info) {
    for (const UnitDef &u : tags_.Units) {
      if (!options_.Port.empty() && !EqualNoCase(u.Port, options_.Port)) continue;
      for (int32_t type : {kDeviceVersionType, kDeviceNameType}) {
        TagDef t;
        t.Name = u.Name + (type == kDeviceVersionType ? ".Version" : ".Name");
        t.Unit = u.Name;
        t.UnitType = type;
        t.BitWidth = 8;
        t.RawType = kRawText;
        t.Read = true;
        tags.push_back(t);
      }
    }
    if (tags.empty()) errors->push_back({options_.TagsPath, 0, "no unit of port '" + options_.Port + "'"});
  }
  for (const std::string &address : options_.AdHocReads) {
    TagDef t;
    std::string error;
    if (!AdHocTag(address, tags_, options_.Port, &t, &error)) {
      errors->push_back({"--read", 0, error});
      continue;
    }
    t.Write = false;
    tags.push_back(t);
  }
  std::vector<std::string> writes;
  for (const std::string &w : options_.AdHocWrites) {
    const size_t equals = w.find('=');
    TagDef t;
    std::string error;
    if (equals == std::string::npos) {
      errors->push_back({"--write", 0, "'" + w + "' is not GROUP:OFFSET:TYPE[:COUNT]=VALUE"});
    } else if (!AdHocTag(w.substr(0, equals), tags_, options_.Port, &t, &error)) {
      errors->push_back({"--write", 0, error});
    } else {
      t.Read = false;
      if (tags_.FindTag(t.Name) < 0) tags.push_back(t);
      writes.push_back(w);
    }
  }
  tags_.Tags = tags;
  for (const std::string &w : writes) AddWrite(tags_, w, "--write", 0, &writes_, errors);
  if (options_.Rounds == 0) options_.Rounds = 1;
}

// The port's value of a per-port key: its own section wins over [ORVANTE].
std::string PortString(const std::string &port, const char *key, const char *deflt) {
  const std::string common = GetConfigString("ORVANTE", key, deflt);
  return GetConfigString(("ORVANTE." + port).c_str(), key, common.c_str());
}

int32_t PortInt(const std::string &port, const char *key, int32_t deflt) {
  return GetConfigInt(("ORVANTE." + port).c_str(), key, GetConfigInt("ORVANTE", key, deflt));
}

// Lines of these levels reach the host trace function for the failure causes
// and the connection events: failures, reads, writes, device information,
// connection and frames (the device's answers with their result codes).
constexpr uint32_t kCauseLevels = 1 | 2 | 4 | 16 | 32 | 128;
// Bytes of a frame that reach the trace function: enough for the results of
// a full sum read.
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
  std::string ini = iniText_;
  bool changed = false;
  // Without DATA the driver would write its trace below the filesystem root:
  // the run uses a folder beside the parameter file (the check said so).
  if (dataMissing_) {
    std::error_code ec;
    const std::filesystem::path beside =
        std::filesystem::absolute(options_.IniPath, ec).parent_path() / "orvante-data";
    dataDirectory_ = beside.string();
    ini = WithSetting(ini, "NVEDIT", "DATA", dataDirectory_);
    changed = true;
  }
  // The data directory is the host's: it exists before the driver makes its
  // trace folder inside it.
  if (!dataDirectory_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(NativePath(dataDirectory_), ec);
  }
  watchTimeMs_ = static_cast<uint32_t>(std::max<int32_t>(0, GetConfigInt("ORVANTE", "WatchTime", 30000)));
  // A port that writes the trace file without frames (128) would write there
  // every frame asked for here too (one TraceLevel chooses the lines of both):
  // while the program runs its lines come to the program only, which keeps
  // those of the port's own TraceLevel in its record beside the trace file.
  recordMasks_.assign(tags_.Ports.size(), 0);
  for (size_t i = 0; i < tags_.Ports.size(); ++i) {
    const PortDef &p = tags_.Ports[i];
    const uint32_t mask = TraceMaskOf(PortString(p.Name, "TraceLevel", ""));
    if (PortInt(p.Name, "TraceToLogFile", 0) != 0 && (mask & 128) == 0) {
      ini = WithSetting(ini, "ORVANTE." + p.Name, "TraceToLogFile", "0");
      recordMasks_[i] = mask;
      changed = true;
    }
    if ((mask & kCauseLevels) != kCauseLevels) {
      ini = WithSetting(ini, "ORVANTE." + p.Name, "TraceLevel", std::to_string(mask | kCauseLevels));
      changed = true;
    }
  }
  const int32_t byteLimit =
      GetConfigInt("ORVANTE", "TraceByteLimit", GetConfigInt("ORVANTE", "TraceLimit", 64));
  recordByteLimit_ = static_cast<size_t>(std::max<int32_t>(0, byteLimit));
  recordFileLimit_ = static_cast<int64_t>(GetConfigInt("ORVANTE", "TraceFileLimit", 100)) * 1000000;
  if (std::find_if(recordMasks_.begin(), recordMasks_.end(), [](uint32_t m) { return m != 0; }) !=
      recordMasks_.end()) {
    std::string dir = dataDirectory_;
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    recordPath_ = NativePath(dir + "ORVANTE\\orvante-host.log");
  }
  if (byteLimit < kCauseByteLimit) {
    ini = WithSetting(ini, "ORVANTE", "TraceByteLimit", std::to_string(kCauseByteLimit));
    changed = true;
  }
  if (options_.Simulate) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const PortDef &p : tags_.Ports) {
      std::string key;
      if (!RouterKeyName(p.Options, &key)) continue;
      bool known = false;
      for (const auto &kv : keys) known = known || kv.first == key;
      if (!known) keys.push_back({key, ""});
    }
    plcsim::SimulatorConfig config;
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
  std::mt19937 random(std::random_device{}());
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path(ec) / ("orvante-host-" + std::to_string(random() % 1000000000u));
  std::filesystem::create_directories(folder, ec);
  generatedFile_ = (folder / "Nerovis.INI").string();
  std::ofstream out(generatedFile_, std::ios::binary | std::ios::trunc);
  out << ini;
  out.close();
  if (!out) {
    Notice("cannot write the parameter file copy " + generatedFile_);
    return false;
  }
  parameterFile_ = generatedFile_;
  Notice("the driver reads " + generatedFile_ + ", a copy of " + options_.IniPath + " with " +
         (simulator_ ? "the router keys pointed at the simulator and " : "") +
         "the trace levels this program needs; it is removed at exit");
  return true;
}

bool Host::StartDriver() {
  std::string path = options_.DriverPath;
  if (path.empty())
    path = (std::filesystem::path(programDirectory_) / standin::DefaultDriverFileName()).string();
  std::string error;
  if (!driver_.Load(path, parameterFile_, &error)) {
    Notice("cannot load the driver " + path + ": " + error);
    return false;
  }
  standin::SendInitialise(driver_.Entry());
  DCB d{};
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
    p.RecordMask = recordMasks_.empty() ? 0 : recordMasks_[i];
    p.Row.Name = def.Name;
    int slots = 0;
    for (const UnitDef &u : tags_.Units) slots += EqualNoCase(u.Port, def.Name) ? 1 : 0;
    slots = std::max(slots, 1);
    p.Memory = std::make_unique<Block>(info_->PortContextSize);
    p.Units = std::make_unique<Block>(static_cast<size_t>(slots) * info_->UnitContextSize);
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
    p.Index = d.PortIndex;
    p.Open = d.Busy == 0 && d.DriverError == 0;
    uint32_t timeOut = static_cast<uint32_t>(PortInt(def.Name, "TimeOut", 10000));
    const int32_t reconnectDelay = PortInt(def.Name, "ReconnectDelay", 0);
    int routers = 0;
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
    const bool ok = p.Open;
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
    // The port's connection events are shown while the open waits, and the
    // run's --duration ends the wait too.
    const auto deadline = std::min(Clock::now() + std::chrono::milliseconds(kUnitOpenWaitMs), RunEnd());
    bool answered = false;
    while (!answered && !StopRequested() && Clock::now() < deadline) {
      {
        std::unique_lock<std::mutex> hold(Box().Lock);
        Box().Wake.wait_until(hold, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)),
                              [&] { return r.Answers > 0; });
        answered = r.Answers > 0;
      }
      DrainTraces();
    }
    if (!answered) {
      unitNotOpened_ = true;
      Notice("unit " + def.Name + " open was not answered" +
             (Clock::now() >= RunEnd() ? " before the run's --duration ended" : "") + "; cancelling it");
      // The driver may be looking at the record right now: the command is one byte, stored atomically.
      __atomic_store_n(&r.Dcb.Cmd, static_cast<int8_t>(7), __ATOMIC_RELAXED);
      driver_.Call(&r.Dcb);
      return false;
    }
    std::vector<Request *> done;
    {
      std::lock_guard<std::mutex> hold(Box().Lock);
      done.swap(Box().Done);
    }
    for (Request *d : done) Handle(*d);
    const int32_t error = r.Dcb.DriverError;
    u.Answered = true;
    u.OpenError = error;
    // 22 and 26 leave no unit record behind; the tags of the unit cannot be asked for.
    if (error == 22 || error == 26) {
      Notice("unit " + def.Name + " did not open: " + DescribeDriverError(error));
      return false;
    }
    u.Index = r.Dcb.UnitIndex;
    u.Usable = true;
    if (error != 0)
      Notice("unit " + def.Name + ": " + DescribeDriverError(error) + "; its tags are polled anyway");
  }
  return true;
}

std::string Host::TracePath() const {
  std::string dir = dataDirectory_;
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  const std::string native = NativePath(dir + "ORVANTE\\ORVANTE.log");
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(native, ec);
  const std::string shown = ec ? native : absolute.string();
  if (!std::filesystem::exists(shown, ec)) return shown + " (not written: see TraceLevel and TraceToLogFile)";
  return shown;
}

}  // namespace host
}  // namespace hostcli
