// The fixture of the end-to-end tests: the driver library loaded once per
// program, one simulator and one open port per test, and helpers that queue
// tags and look at what the simulator received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DriverHarness.h"
#include "PlcSimulator.h"

namespace e2e {

using testsupport::Request;

constexpr int8_t kRead = 4;
constexpr int8_t kWrite = 5;
constexpr int16_t kCancelled = 8194;
constexpr uint32_t kInputs = 0xF020;
constexpr uint32_t kMemory = 0x4020;
constexpr uint32_t kSumRead = 0xF080;
constexpr uint32_t kSumWrite = 0xF081;
constexpr uint16_t kAdsRead = 2;
constexpr uint16_t kAdsWrite = 3;
constexpr uint16_t kAdsReadWrite = 9;
// How long the simulator holds an answer while a test queues behind it.
#if defined(_WIN32)
constexpr uint32_t kHoldMs = 3000;
#else
constexpr uint32_t kHoldMs = 800;
#endif

struct PortOptions {
  int maxReads = 30;
  int maxWrites = 30;
  int reconnectDelay = 0;  // 0: the key is not set
  int delay = 20;
  int timeOut = 5000;
  const char *traceLevel = "-1";
  // Device notification keys; -1: the key is not set.
  int useNotifications = -1;
  int notificationCycle = -1;
  int notificationMaxDelay = -1;
  int maxNotifications = -1;
  int notificationIdle = -1;
};

struct Tag {
  int8_t cmd;
  int32_t unitType;
  int32_t address;
  int16_t bitWidth;
  int16_t count;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the port P1 against the simulator (or a router address of the caller's).
  // keepMemory: the port memory and unit array of the last open again, as its
  // close left them.
  void OpenPort(const PortOptions &options = {}, const std::string &router = "", bool keepMemory = false);
  void ClosePort();
  // Unit open (command 3) on ADS port `address`; the request is queued or answered.
  std::unique_ptr<Request> StartUnit(const std::string &address);
  // Opens a unit and waits for its answer 0; returns the unit index.
  int16_t OpenUnit(const std::string &address = "851");
  // Opens the port with a TimeOut that never ends and starts a unit open whose
  // device-information read the simulator never answers: the open waits on the
  // unit's control queue until the test lets it go.
  std::unique_ptr<Request> StartUnitWithUnansweredDeviceInfo(const std::string &address = "851");
  // The next device-information read fails with 1793 and the one after it is
  // held for kHoldMs: the first unit opened stays failed while the second waits.
  void FailFirstDeviceHoldSecond();
  std::unique_ptr<Request> Queue(const Tag &tag, int16_t unit = 0, int16_t dataLength = 1024);
  // Keeps the simulator's answer to one read on the wire for kHoldMs, so that
  // what is queued meanwhile is taken by the next cycle as one batch.
  std::unique_ptr<Request> HoldNextCycle(int16_t unit = 0);
  // The same with the simulator fault of the caller's (a longer delay, or a
  // drop that keeps the read on the wire until the port's TimeOut).
  std::unique_ptr<Request> HoldNextCycle(int16_t unit, const plcsim::Fault &fault);
  // Requests the simulator received from index `mark` on.
  std::vector<plcsim::RecordedRequest> Since(size_t mark) const;
  // Polls until the DCB was completed n times.
  static bool WaitCount(const DCB *dcb, int n, int timeoutMs = testsupport::kWaitMs);
  // Polls until cond() holds.
  template <typename F>
  static bool Eventually(F cond, int timeoutMs = testsupport::kWaitMs) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
      if (cond()) return true;
      SleepMs(5);
    }
    return cond();
  }
  static void SleepMs(int ms);
  static bool Done(Request &r) { return testsupport::CompletionTracker::WaitFor(r.Dcb()); }
  // The trace file's text; the trace file is closed first so that it is complete.
  std::string TraceText();
  uint32_t Statistic(int index);

  plcsim::PlcSimulator &sim() const { return *simulator_; }

  std::unique_ptr<plcsim::PlcSimulator> simulator_;
  std::unique_ptr<testsupport::PortMemory> memory_;
  int16_t port_ = -1;
  std::vector<std::unique_ptr<Request>> keep_;
};

// The driver's Driver entry, for completion functions that call it.
DriverEntryFn DriverEntry();
const testsupport::HostSession &Session();
// The parameter file of the test program (Nerovis.INI).
std::string ParameterFilePath();

}  // namespace e2e
