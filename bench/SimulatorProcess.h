// PLC simulators in a child process, so that the benchmark's CPU time, memory
// and allocation counts are the host's and the driver's alone. The child runs
// a number of simulators (one I/O thread each) on loopback and counts the
// requests each one received; the parent asks for the counts over a pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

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

 private:
  pid_t pid_ = -1;
  int commandFd_ = -1;
  int answerFd_ = -1;
  std::vector<uint16_t> ports_;
};

}  // namespace bench
