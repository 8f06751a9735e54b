// Fixtures of the port tests: one module start per test program over a
// temporary DATA folder, a fresh parameter file and registration per test, the
// error boxes captured, and every port opened by a test closed again.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Driver.h"
#include "DriverHarness.h"
#include "ModuleScope.h"
#include "OpenChannel.h"
#include "Platform.h"
#include "PortContext.h"
#include "PortLife.h"
#include "Registration.h"
#include "StandInHost.h"
#include "Trace.h"

namespace porttests {

using testsupport::CompletionTracker;
using testsupport::IniFile;
using testsupport::PortMemory;
using testsupport::RegistrationBuilder;
using testsupport::Request;

// The DATA folder and the module, started once: the driver-wide trace settings
// are read at module start.
struct Program {
  testsupport::TempFolder folder;
  std::unique_ptr<testsupport::ModuleScope> module;
  Program() {
    BaseIni().Apply();
    module.reset(new testsupport::ModuleScope);
  }
  IniFile BaseIni() const {
    IniFile ini(folder.Path());
    ini.Driver("TraceLevel", "-1")
        .Driver("TraceToLogFile", "1")
        .Driver("TraceFileLimit", "1000000")
        .Driver("LocalAmsAddress", "5.20.41.118.1.1")
        .Driver("AMS5.20.41.118.1.1", "127.0.0.1:1");
    return ini;
  }
  static Program &Get() {
    static Program *program = new Program;  // kept: driver threads may outlive main's return
    return *program;
  }
};

inline std::vector<std::string> &Boxes() {
  static std::vector<std::string> boxes;
  return boxes;
}
inline void CaptureBox(const char *text) {
  Boxes().push_back(text);
}

class PortsTest : public ::testing::Test {
 protected:
  PortsTest() : host_(&Driver), ini_(Program::Get().BaseIni()) {}

  void SetUp() override {
    ResetRegistration();
    LocalAddressCheckFailed = false;
    standin::SetTimerRefusal(false);
    CompletionTracker::Reset();
    Boxes().clear();
    platform::SetMessageBoxSink(&CaptureBox);
    ini_.Apply();
    host_.Initialise();
    CloseTraceFile();
    traceStart_ = testsupport::ReadTextFile(TracePath()).size();
  }

  void TearDown() override {
    // Closes the ports this test opened (not the ones placed by hand).
    for (int i = 0; i < kMaxPorts; ++i) {
      PortContext *port = PortLookup(i);
      for (PortMemory &memory : memories_) {
        if (port != nullptr && port == PortContextFromHostMemory(memory.Port())) {
          EXPECT_EQ(host_.ClosePort(static_cast<int16_t>(i)), 0);
        }
      }
    }
    platform::SetMessageBoxSink(nullptr);
    standin::SetTimerRefusal(false);
  }

  std::string TracePath() const { return testsupport::TraceFileIn(Program::Get().folder.Path()); }
  // Trace text written since the test began.
  std::string TraceSinceStart() {
    CloseTraceFile();
    const std::string all = testsupport::ReadTextFile(TracePath());
    return all.size() > traceStart_ ? all.substr(traceStart_) : std::string();
  }

  // Registers one board "B1" and the given ports (name, special options).
  void RegisterPorts(const std::vector<std::pair<std::string, std::string>> &ports) {
    RegistrationBuilder builder;
    builder.Board("B1");
    for (const auto &p : ports) builder.Port(p.first, "B1", p.second);
    ASSERT_EQ(host_.Register(builder.Record()), 0);
  }

  PortMemory &NewMemory(int16_t slots = 4) {
    memories_.emplace_back(kPortContextAllocSize, sizeof(UnitContext), slots);
    return memories_.back();
  }
  std::unique_ptr<Request> Open(const std::string &name, int16_t slots = 4) {
    return host_.OpenPort(name, NewMemory(slots));
  }

  testsupport::HostSession host_;
  IniFile ini_;
  size_t traceStart_ = 0;
  std::deque<PortMemory> memories_;  // outlives the ports: TearDown closes them first
};

// A port record placed in PortTable by hand, with no connection thread and no
// timer, so queued requests stay where AppendDCB put them.
class ManualPort {
 public:
  ManualPort(int index, int16_t slots)
      : memory_(kPortContextAllocSize, sizeof(UnitContext), slots), index_(index) {
    port_ = PortContextFromHostMemory(memory_.Port());
    port_->PortLock.construct();
    port_->WorkEvent.construct();
    port_->RcvEvent.construct();
    port_->UnitSlots = slots;
    port_->Units = static_cast<UnitContext *>(memory_.Units());
    std::snprintf(port_->PortName, sizeof port_->PortName, "MANUAL%d", index);
    const uint8_t target[6] = {5, 20, 41, 118, 1, 1};
    std::memcpy(port_->TargetNetId, target, sizeof target);
    port_->TraceLevel = 0x7FFFFFFF;
    port_->TraceToLogFile = 1;
    port_->BatchDCBs = &batch_;
    port_->Answers = &answers_;
    answers_.reserve(64);
    PortPlaceInTable(port_, index_);
  }
  ~ManualPort() {
    PortTakeFromTable(port_);
    for (int i = 0; i < port_->UnitSlots; ++i) {
      while (QueueTakeFirst(port_->Units[i].ControlQueue) != nullptr) {
      }
      while (QueueTakeFirst(port_->Units[i].DataQueue) != nullptr) {
      }
    }
    port_->PortLock.destroy();
    port_->WorkEvent.destroy();
    port_->RcvEvent.destroy();
  }
  PortContext *Port() const { return port_; }
  UnitContext *Unit(int i) const { return &port_->Units[i]; }
  int16_t Index() const { return static_cast<int16_t>(index_); }
  // Marks a record in use for an ADS port, as a unit open would.
  void TakeUnit(int i, uint16_t adsPort) {
    Unit(i)->TargetAmsPort = adsPort;
    Unit(i)->InUse = 1;
  }

 private:
  PortMemory memory_;
  int index_;
  PortContext *port_;
  std::vector<DCB *> batch_;
  std::vector<DetachedAnswer> answers_;
};

// The DCBs of a host queue, in order.
inline std::vector<DCB *> QueueContents(void *head) {
  std::vector<DCB *> out;
  for (DCB *d = QueueFirst(head); d != nullptr; d = QueueNext(d)) out.push_back(d);
  return out;
}

}  // namespace porttests
