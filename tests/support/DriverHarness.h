// Test harness for driving the driver the way a host does.
//
//   TempFolder            a fresh folder below the system temp folder, removed at the end.
//   IniFile               writes Nerovis.INI ([NVEDIT] DATA, [ORVANTE], [ORVANTE.<port>]) and
//                         makes the stand-in NVRegion read it (NVR_SetParameterFile).
//   RegistrationBuilder   boards and ports of a command 18 record, with stable texts.
//   PortMemory            zero-filled host memory of one port and its unit array.
//   Request               one DCB with a zero-filled data area (1024 bytes, so QueuedTime at
//                         256 always fits); its Completion is the tracker's function.
//   CompletionTracker     counts completions per DCB (exactly-once checks), records Busy as
//                         seen inside the completion function, waits for a DCB with a timeout.
//   HostSession           sends commands 0, 16, 18, 1, 3, 12, 14 through a Driver entry
//                         (the linked-in Driver or one loaded with standin::DriverLibrary).
//
// Module start (CADSApp InitInstance/ExitInstance) for tests that link orvante_core is in
// ModuleScope.h. Link the target orvante_test_support.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HostAbi.h"

namespace testsupport {

constexpr int kWaitMs = 20000;  // generous: machines are shared, Wine is slow

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  const std::string &Path() const { return path_; }
  // Path of a file inside the folder, in the platform's own form.
  std::string File(const std::string &name) const;

 private:
  std::string path_;
};

// The trace file the driver writes below a DATA folder.
std::string TraceFileIn(const std::string &dataFolder);
// The whole file, or "" when it does not exist.
std::string ReadTextFile(const std::string &path);
// The time of day (milliseconds) of every trace line in `text` that contains
// `fragment`, in file order, from the line's "hh:mm:ss.mmm" field.
std::vector<int64_t> TraceLineTimes(const std::string &text, const std::string &fragment);

class IniFile {
 public:
  // The file Nerovis.INI in `folder`; DATA of [NVEDIT] is the folder.
  explicit IniFile(const std::string &folder);
  IniFile &Set(const std::string &section, const std::string &key, const std::string &value);
  IniFile &Driver(const std::string &key, const std::string &value) { return Set("ORVANTE", key, value); }
  IniFile &Port(const std::string &port, const std::string &key, const std::string &value) {
    return Set("ORVANTE." + port, key, value);
  }
  IniFile &Remove(const std::string &section, const std::string &key);
  // Writes the file and points the stand-in NVRegion at it.
  void Apply() const;
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

class RegistrationBuilder {
 public:
  explicit RegistrationBuilder(const std::string &owner = "NODE1");
  RegistrationBuilder &Board(const std::string &name, const std::string &protocol = "ORVANTE",
                             const std::string &owner = "");
  RegistrationBuilder &Port(const std::string &name, const std::string &board, const std::string &options,
                            const std::string &owner = "");
  // The record; valid while the builder lives and no board or port is added.
  RegistrationRecord *Record();
  const BoardRecord &BoardAt(size_t i) const { return boards_[i]; }

 private:
  const char *Keep(const std::string &text);
  std::deque<std::string> texts_;
  std::string owner_;
  std::vector<BoardRecord> boards_;
  std::vector<PortRecord> ports_;
  RegistrationRecord record_{};
};

class PortMemory {
 public:
  PortMemory(size_t portBytes, size_t unitBytes, int16_t unitSlots);
  void *Port() { return port_.data(); }
  void *Units() { return units_.empty() ? nullptr : units_.data(); }
  unsigned char *Unit(int index) { return units_.data() + static_cast<size_t>(index) * unitBytes_; }
  int16_t Slots() const { return slots_; }

 private:
  std::vector<unsigned char> port_;
  std::vector<unsigned char> units_;
  size_t unitBytes_;
  int16_t slots_;
};

class Request {
 public:
  explicit Request(int8_t cmd = 0, int16_t portIndex = 0, int16_t unitIndex = 0);
  // Forgets the DCB in the tracker, so a later DCB at the same address starts at 0.
  ~Request();
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;
  DCB *Dcb() { return dcb_.get(); }
  DCB *operator->() { return dcb_.get(); }
  unsigned char *Data() { return data_.data(); }
  uint32_t QueuedTime() const;
  // Copies of the packed result fields (a reference to a packed field would be misaligned).
  int32_t DriverError() const { return dcb_->DriverError; }
  int16_t HostStatus() const { return dcb_->HostStatus; }
  int16_t PortIndex() const { return dcb_->PortIndex; }
  int16_t UnitIndex() const { return dcb_->UnitIndex; }
  int Busy() const { return __atomic_load_n(&dcb_->Busy, __ATOMIC_SEQ_CST); }
  // Keeps a text alive as long as the request (for records that point to texts).
  const char *Keep(const std::string &text);

 private:
  std::unique_ptr<DCB> dcb_;
  std::vector<unsigned char> data_;
  std::deque<std::string> texts_;
};

// The completion function set into every Request.
extern "C" int32_t ORV_CDECL TrackCompletion(DCB *dcb);

class CompletionTracker {
 public:
  static int Count(const DCB *dcb);
  // Busy as it was while the completion function ran (the last completion).
  static int BusySeen(const DCB *dcb);
  // True once the DCB has been completed at least once within the time.
  static bool WaitFor(const DCB *dcb, int timeoutMs = kWaitMs);
  static void Forget(const DCB *dcb);
  static void Reset();
};

class HostSession {
 public:
  explicit HostSession(DriverEntryFn driver) : driver_(driver) {}
  void Call(DCB *dcb) const { driver_(dcb); }
  void Initialise() const;                             // command 0 with the stand-in host callback
  const DriverInfoRecord *DriverInfo() const;          // command 16
  int16_t Register(RegistrationRecord *record) const;  // command 18: HostStatus
  // Command 1 for `name` on `memory`; the request holds DriverError and PortIndex.
  std::unique_ptr<Request> OpenPort(const std::string &name, PortMemory &memory) const;
  // Port memory of the sizes DriverInfo declares.
  PortMemory NewPortMemory(int16_t unitSlots) const;
  // Command 3; the request is queued or answered (see its DriverError / the tracker).
  std::unique_ptr<Request> OpenUnit(int16_t portIndex, const std::string &name,
                                    const std::string &address) const;
  int32_t ClosePort(int16_t portIndex) const;  // command 12: DriverError
  // Command 14 into `block` (at least 256 bytes).
  int32_t Statistics(int16_t portIndex, int16_t reset, void *block) const;

 private:
  DriverEntryFn driver_;
};

}  // namespace testsupport
