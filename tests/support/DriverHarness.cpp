// The test harness: folders, the parameter file, host records and requests, and
// the completion tracker.
#include "DriverHarness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "NVRegionControl.h"
#include "StandInHost.h"

namespace fs = std::filesystem;

namespace testsupport {

// ---- Folders and files --------------------------------------------------------

TempFolder::TempFolder() {
  // Shared by the whole process, so two folders made in one test program differ in name even if
  // random_device repeats a value.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (;;) {
    const fs::path candidate = fs::temp_directory_path() /
                               ("orvante-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
    std::error_code error;
    // True only when this call made the directory. A name that is already taken gives false and
    // leads to another round with a new name, so no test starts with another one's files.
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempFolder::~TempFolder() {
  std::error_code error;
  // The error_code overload reports a failed removal instead of throwing, which a destructor must
  // not do.
  fs::remove_all(path_, error);
}

std::string TempFolder::File(const std::string &name) const {
  return (fs::path(path_) / name).string();
}

std::string TraceFileIn(const std::string &dataFolder) {
  return (fs::path(dataFolder) / "ORVANTE" / "ORVANTE.log").string();
}

std::string ReadTextFile(const std::string &path) {
  // Binary mode keeps CR LF as written, so tests can compare line ends exactly.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the time of day is read, not the date, so a line written after midnight gets a smaller
// value than one before it. For example 01:02:03.004 becomes ((1 * 60 + 2) * 60 + 3) * 1000 + 4 =
// 3723004.
std::vector<int64_t> TraceLineTimes(const std::string &text, const std::string &fragment) {
  std::vector<int64_t> times;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(fragment) == std::string::npos) continue;
    // The time is the field behind the first tab. A line without a tab, or without four numbers
    // there, is skipped; this also drops byte-dump lines, which begin with tabs and have no
    // colons.
    const size_t tab = line.find('\t');
    unsigned h = 0, m = 0, sec = 0, ms = 0;
    if (tab == std::string::npos ||
        std::sscanf(line.c_str() + tab + 1, "%u:%u:%u.%u", &h, &m, &sec, &ms) != 4) {
      continue;
    }
    times.push_back(((static_cast<int64_t>(h) * 60 + m) * 60 + sec) * 1000 + ms);
  }
  return times;
}

// Sets DATA in memory only; nothing reaches the disk before Apply.
IniFile::IniFile(const std::string &folder) : path_((fs::path(folder) / "Nerovis.INI").string()) {
  Set("NVEDIT", "DATA", folder);
}

IniFile &IniFile::Set(const std::string &section, const std::string &key, const std::string &value) {
  sections_[section][key] = value;
  return *this;
}

// The section stays in the map, and is created if it was absent, so Apply still writes its header
// even with no keys below it.
IniFile &IniFile::Remove(const std::string &section, const std::string &key) {
  sections_[section].erase(key);
  return *this;
}

// The inner block closes the stream, and so flushes it, before the path is handed over. Without it
// the reader could find an empty or partial file. Later calls of Set or Remove need another Apply.
void IniFile::Apply() const {
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (const auto &section : sections_) {
      out << "[" << section.first << "]\r\n";
      for (const auto &entry : section.second) out << entry.first << "=" << entry.second << "\r\n";
    }
  }
  NVR_SetParameterFile(path_.c_str());
}

// ---- Host records -----------------------------------------------------------------

RegistrationBuilder::RegistrationBuilder(const std::string &owner) : owner_(owner) {}

// A deque does not move its elements on push_back, so pointers returned earlier stay valid. In a
// vector, growth would move short strings together with their characters.
const char *RegistrationBuilder::Keep(const std::string &text) {
  texts_.push_back(text);
  return texts_.back().c_str();
}

RegistrationBuilder &RegistrationBuilder::Board(const std::string &name, const std::string &protocol,
                                                const std::string &owner) {
  BoardRecord board{};
  board.OwnerName = Keep(owner.empty() ? owner_ : owner);
  board.BoardName = Keep(name);
  board.ProtocolName = Keep(protocol);
  boards_.push_back(board);
  return *this;
}

RegistrationBuilder &RegistrationBuilder::Port(const std::string &name, const std::string &board,
                                               const std::string &options, const std::string &owner) {
  PortRecord port{};
  port.OwnerName = Keep(owner.empty() ? owner_ : owner);
  port.PortName = Keep(name);
  port.BoardName = Keep(board);
  port.SpecialOptions = Keep(options);
  ports_.push_back(port);
  return *this;
}

// Counts and array pointers are taken anew on each call, because adding a board or port may
// reallocate the vectors. Call it again after such a change; an empty list gives a null pointer
// with count 0.
RegistrationRecord *RegistrationBuilder::Record() {
  record_.BoardCount = static_cast<int16_t>(boards_.size());
  record_.PortCount = static_cast<int16_t>(ports_.size());
  record_.Boards = boards_.empty() ? nullptr : boards_.data();
  record_.Ports = ports_.empty() ? nullptr : ports_.data();
  record_.OwnerName = Keep(owner_);
  return &record_;
}

// Zero or negative unitSlots gives an empty unit array, for which Units() returns null, while
// Slots() still reports the number as given. With 3 slots of 200 bytes the array has 600 bytes and
// Unit(2) starts at byte 400.
PortMemory::PortMemory(size_t portBytes, size_t unitBytes, int16_t unitSlots)
    : port_(portBytes, 0),
      units_(unitBytes * static_cast<size_t>(unitSlots > 0 ? unitSlots : 0), 0),
      unitBytes_(unitBytes),
      slots_(unitSlots) {}

// The DCB lives on the heap, so its address, which is the tracker's key, stays fixed for the life
// of the request. DataLength declares 256 of the 1024 bytes; the remainder leaves room for the
// time stamp that QueuedTime reads.
Request::Request(int8_t cmd, int16_t portIndex, int16_t unitIndex) : dcb_(new DCB()), data_(1024, 0) {
  std::memset(dcb_.get(), 0, sizeof(DCB));
  dcb_->Cmd = cmd;
  dcb_->PortIndex = portIndex;
  dcb_->UnitIndex = unitIndex;
  dcb_->DataArea = data_.data();
  dcb_->DataLength = 256;
  dcb_->Completion = &TrackCompletion;
}

Request::~Request() {
  // Runs before dcb_ is freed, so the address cannot be given to a new Request while the old entry
  // still exists.
  CompletionTracker::Forget(dcb_.get());
}

uint32_t Request::QueuedTime() const {
  uint32_t stamp = 0;
  std::memcpy(&stamp, data_.data() + kQueuedTimeOffset, sizeof stamp);
  return stamp;
}

const char *Request::Keep(const std::string &text) {
  texts_.push_back(text);
  return texts_.back().c_str();
}

// ---- Completion tracker -----------------------------------------------------------

namespace {

// A busy of -1 means no completion yet, the same value BusySeen returns for an unknown DCB.
struct Seen {
  int count = 0;
  int busy = -1;
};

struct TrackerState {
  std::mutex lock;
  std::condition_variable changed;
  std::map<const DCB *, Seen> seen;
};

TrackerState &Tracker() {
  static TrackerState *state = new TrackerState;  // never destroyed: driver threads may still complete
  return *state;
}

}  // namespace

// Creates the entry on the first completion. Busy is read here, inside the call, because its value
// may change once the function has returned. Waiters are notified after the lock is released, so
// they can take it at once.
extern "C" int32_t ORV_CDECL TrackCompletion(DCB *dcb) {
  TrackerState &t = Tracker();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    Seen &s = t.seen[dcb];
    ++s.count;
    s.busy = __atomic_load_n(&dcb->Busy, __ATOMIC_SEQ_CST);
  }
  t.changed.notify_all();
  return 0;
}

int CompletionTracker::Count(const DCB *dcb) {
  TrackerState &t = Tracker();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.seen.find(dcb);
  // Looks up with find, since operator[] would add an entry for a DCB that was never completed.
  return it == t.seen.end() ? 0 : it->second.count;
}

int CompletionTracker::BusySeen(const DCB *dcb) {
  TrackerState &t = Tracker();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.seen.find(dcb);
  return it == t.seen.end() ? -1 : it->second.busy;
}

// All DCBs share one condition variable, so the predicate checks again whether this one was
// completed. A completion that came before the call returns true without waiting.
bool CompletionTracker::WaitFor(const DCB *dcb, int timeoutMs) {
  TrackerState &t = Tracker();
  std::unique_lock<std::mutex> hold(t.lock);
  return t.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = t.seen.find(dcb);
    return it != t.seen.end() && it->second.count > 0;
  });
}

void CompletionTracker::Forget(const DCB *dcb) {
  TrackerState &t = Tracker();
  std::lock_guard<std::mutex> hold(t.lock);
  t.seen.erase(dcb);
}

void CompletionTracker::Reset() {
  TrackerState &t = Tracker();
  std::lock_guard<std::mutex> hold(t.lock);
  t.seen.clear();
}

// ---- Commands ---------------------------------------------------------------------

void HostSession::Initialise() const {
  standin::SendInitialise(driver_);
}

// The driver's answer in the data area is a pointer, which is copied out before the request is
// destroyed. The record it points to must therefore live outside that area.
const DriverInfoRecord *HostSession::DriverInfo() const {
  Request request(16);
  Call(request.Dcb());
  const DriverInfoRecord *info = nullptr;
  std::memcpy(&info, request.Data(), sizeof info);
  return info;
}

int16_t HostSession::Register(RegistrationRecord *record) const {
  Request request(18);
  // Replaces the request's own buffer with the caller's record.
  request->DataArea = record;
  Call(request.Dcb());
  return request->HostStatus;
}

PortMemory HostSession::NewPortMemory(int16_t unitSlots) const {
  const DriverInfoRecord *info = DriverInfo();
  return PortMemory(info->PortContextSize, info->UnitContextSize, unitSlots);
}

// The port index starts at -1, and the caller reads the assigned one from the returned request.
// The record holds raw pointers into `memory`, which must outlive the driver's use of them.
std::unique_ptr<Request> HostSession::OpenPort(const std::string &name, PortMemory &memory) const {
  auto request = std::make_unique<Request>(1, -1);
  PortOpenRecord *record = reinterpret_cast<PortOpenRecord *>(request->Data());
  record->UnitSlots = memory.Slots();
  record->PortMemory = memory.Port();
  record->Units = memory.Units();
  // The copy stops one byte short of the area's end, so the zero fill always terminates the name.
  std::memcpy(request->Data() + offsetof(PortOpenRecord, PortName), name.c_str(),
              std::min<size_t>(name.size(), 1024 - offsetof(PortOpenRecord, PortName) - 1));
  Call(request->Dcb());
  return request;
}

// The record points to texts owned by the request, so the caller must keep the request until the
// command is completed.
std::unique_ptr<Request> HostSession::OpenUnit(int16_t portIndex, const std::string &name,
                                               const std::string &address) const {
  auto request = std::make_unique<Request>(3, portIndex, -1);
  UnitOpenRecord *record = reinterpret_cast<UnitOpenRecord *>(request->Data());
  record->UnitName = request->Keep(name);
  record->UnitAddress = request->Keep(address);
  Call(request->Dcb());
  return request;
}

// The result is read right after Call and the request ends here, so this relies on the command
// being answered before Call returns.
int32_t HostSession::ClosePort(int16_t portIndex) const {
  Request request(12, portIndex);
  Call(request.Dcb());
  return request->DriverError;
}

int32_t HostSession::Statistics(int16_t portIndex, int16_t reset, void *block) const {
  // The reset value travels in the DCB's UnitIndex field.
  Request request(14, portIndex, reset);
  request->DataArea = block;
  Call(request.Dcb());
  return request->DriverError;
}

}  // namespace testsupport
