// PLC simulators in a child process, so that the benchmark's CPU time, memory
// and allocation counts are the host's and the driver's alone. The child runs
// a number of simulators (one I/O thread each) on loopback and counts the
// requests each one received; the parent asks for the counts over a pipe.
// For the notification case the child also changes values in a simulator's
// memory at a steady rate, keeping the time of each change, and reports the
// simulator's wire traffic and the notifications it holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One value the child changed: the tag (a 2-byte word of 0x4020, by index),
// its new value and when (the monotonic clock, shared with the parent).
struct DeviceChange {
  uint32_t tag = 0;
  uint32_t value = 0;
  uint64_t ns = 0;
};

// A simulator's wire traffic and notifications, as the child reads them.
constexpr int kCommandKinds = 10;  // ADS command ids 1 to 9 (0: any other)
struct DeviceTraffic {
  uint64_t framesReceived = 0, bytesReceived = 0, bytesSent = 0;
  uint64_t notificationFrames = 0, notificationSamples = 0;
  int64_t notificationsHeld = 0;
  uint64_t byCommand[kCommandKinds] = {};  // requests received per command id
};

// Notifications one benchmark simulator holds at most (10,000 tags and room).
constexpr uint32_t kBenchMaxNotifications = 20000;

class SimulatorProcess {
 public:
  SimulatorProcess() = default;
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess &) = delete;
  SimulatorProcess &operator=(const SimulatorProcess &) = delete;

  // Forks the child with `count` simulators; call it before any thread starts.
  bool Start(int count, std::string *error);
  void Stop();
  int Count() const { return static_cast<int>(ports_.size()); }
  uint16_t Port(int index) const { return ports_[static_cast<size_t>(index)]; }
  // Requests received so far by each simulator; empty when the child does not answer.
  std::vector<uint64_t> RequestCounts();
  uint64_t TotalRequests();
  // Simulator `index`'s traffic; false when the child does not answer.
  bool Traffic(int index, DeviceTraffic *out);
  // Starts changing `perSecond` of the first `tags` 2-byte words of 0x4020
  // per second in simulator `index`, each to a value no earlier change gave
  // (a pseudo-random tag at a time, evenly spread over the second).
  bool StartChanges(int index, int tags, int perSecond);
  // Stops the changes and returns them in order (empty when the child does not answer).
  std::vector<DeviceChange> StopChanges();

 private:
  bool Send(char kind, int index = 0, int a = 0, int b = 0);

  pid_t pid_ = -1;
  int commandFd_ = -1;
  int answerFd_ = -1;
  std::vector<uint16_t> ports_;
};

}  // namespace bench
