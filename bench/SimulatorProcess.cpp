/*
 * Runs the simulators in a forked child and talks to it over two pipes, one each way. The child
 * first sends its ports as raw uint16_t values, then answers each command byte 'c' with one
 * uint64_t per simulator. No length is sent: both sides derive the sizes from the same count.
 * Closing the command pipe ends the child's loop, so Stop needs no message of its own.
 */
#include "SimulatorProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "PlcSimulator.h"

namespace bench {

namespace {

constexpr int kAnswerTimeoutMs = 5000;
constexpr char kAskCounts = 'c';
// Recorded requests are dropped every so many, so the child's memory stays flat.
constexpr uint64_t kClearEvery = 512;

bool WriteAll(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The timeout applies to each wait for more bytes, not to the whole block. End of file makes read
// return 0 and fails as well, so a child that exits early is noticed without waiting out the 5 s.
bool ReadAll(int fd, void *data, size_t size, int timeoutMs) {
  char *p = static_cast<char *>(data);
  while (size > 0) {
    pollfd waitFor{fd, POLLIN, 0};
    if (poll(&waitFor, 1, timeoutMs) <= 0) return false;
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The child: starts the simulators, reports their ports, then answers count
// requests until the parent closes its end of the pipe.
[[noreturn]] void RunChild(int count, int commandFd, int answerFd) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::vector<std::unique_ptr<plcsim::PlcSimulator>> sims;
  // The lambdas keep raw pointers into this array and to the simulators. The array never grows and
  // sims moves only the unique_ptrs, so both stay valid while the loop adds more.
  std::unique_ptr<std::atomic<uint64_t>[]> counts(new std::atomic<uint64_t>[static_cast<size_t>(count)]);
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    counts[static_cast<size_t>(i)] = 0;
    plcsim::SimulatorConfig config;
    config.TcpPort = 0;
    sims.push_back(std::make_unique<plcsim::PlcSimulator>(config));
    plcsim::PlcSimulator *sim = sims.back().get();
    std::atomic<uint64_t> *counter = &counts[static_cast<size_t>(i)];
    sim->OnRequest([sim, counter](const plcsim::RecordedRequest &) {
      // fetch_add returns the count before the addition, so the clearing falls on requests 512,
      // 1024 and so on.
      if (counter->fetch_add(1, std::memory_order_relaxed) % kClearEvery == kClearEvery - 1)
        sim->ClearRequests();
    });
    if (!sim->Start()) _exit(3);
    ports.push_back(sim->Port());
  }
  if (!WriteAll(answerFd, ports.data(), ports.size() * sizeof(uint16_t))) _exit(4);
  char command = 0;
  while (read(commandFd, &command, 1) == 1) {
    if (command != kAskCounts) continue;
    std::vector<uint64_t> values;
    for (int i = 0; i < count; ++i) values.push_back(counts[static_cast<size_t>(i)].load());
    if (!WriteAll(answerFd, values.data(), values.size() * sizeof(uint64_t))) break;
  }
  for (auto &sim : sims) sim->Stop();
  _exit(0);
}

}  // namespace

SimulatorProcess::~SimulatorProcess() {
  Stop();
}

bool SimulatorProcess::Start(int count, std::string *error) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
    *error = "pipe failed";
    return false;
  }
  pid_ = fork();
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // Without this close the child would hold a write end of its own command pipe, and its read
    // would never see the parent's close.
    close(toChild[1]);
    close(fromChild[0]);
    RunChild(count, toChild[0], fromChild[1]);
  }
  close(toChild[0]);
  close(fromChild[1]);
  commandFd_ = toChild[1];
  answerFd_ = fromChild[0];
  ports_.assign(static_cast<size_t>(count), 0);
  if (!ReadAll(answerFd_, ports_.data(), ports_.size() * sizeof(uint16_t), kAnswerTimeoutMs)) {
    *error = "the simulator process did not start";
    Stop();
    return false;
  }
  return true;
}

void SimulatorProcess::Stop() {
  if (commandFd_ >= 0) close(commandFd_);
  if (answerFd_ >= 0) close(answerFd_);
  // The reset lets the destructor call Stop again without closing the descriptors twice.
  commandFd_ = answerFd_ = -1;
  if (pid_ > 0) {
    // The child ends when it sees the pipe close; a child that does not within
    // a few seconds is ended by its id.
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ports_.clear();
}

std::vector<uint64_t> SimulatorProcess::RequestCounts() {
  std::vector<uint64_t> counts(ports_.size(), 0);
  if (commandFd_ < 0 || !WriteAll(commandFd_, &kAskCounts, 1) ||
      !ReadAll(answerFd_, counts.data(), counts.size() * sizeof(uint64_t), kAnswerTimeoutMs)) {
    return {};
  }
  return counts;
}

// A request for counts that fails gives an empty list, so the total is then 0.
uint64_t SimulatorProcess::TotalRequests() {
  uint64_t total = 0;
  for (uint64_t n : RequestCounts()) total += n;
  return total;
}

}  // namespace bench
