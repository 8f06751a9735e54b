#include "SimulatorProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "PlcSimulator.h"
#include "ProcessMetrics.h"

namespace bench {

namespace {

constexpr int kAnswerTimeoutMs = 5000;
constexpr char kAskCounts = 'c', kAskTraffic = 't', kStartChanges = 's', kStopChanges = 'e';
constexpr uint32_t kChangeArea = 0x4020;

// What the parent asks for: the kind and up to three numbers.
struct Command {
  char kind = 0;
  int32_t index = 0, a = 0, b = 0;
};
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

// Changes values of one simulator on a thread of its own at an even pace;
// the k-th change of the child's life (counted over every start) gives a
// pseudo-random tag the value k + 1 (modulo 65535, never 0, the memory's
// first value), so each change is known by its value for the first 65535.
class Changer {
 public:
  ~Changer() { Stop(); }
  void Start(plcsim::PlcSimulator *sim, int tags, int perSecond) {
    Stop();
    stop_ = false;
    changes_.clear();
    changes_.reserve(static_cast<size_t>(perSecond) * 600);
    thread_ = std::thread([this, sim, tags, perSecond] { Run(sim, tags, perSecond); });
  }
  std::vector<DeviceChange> Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    return std::move(changes_);
  }

 private:
  void Run(plcsim::PlcSimulator *sim, int tags, int perSecond) {
    const auto start = std::chrono::steady_clock::now();
    const auto step = std::chrono::nanoseconds(1000000000 / perSecond);
    for (int64_t i = 1;; ++i) {
      std::this_thread::sleep_until(start + step * i);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
      }
      random_ ^= random_ << 13;
      random_ ^= random_ >> 7;
      random_ ^= random_ << 17;
      const uint32_t tag = static_cast<uint32_t>(random_ % static_cast<uint64_t>(tags));
      const uint32_t value = static_cast<uint32_t>(next_++ % 65535) + 1;
      sim->WriteMemory(kChangeArea, 2 * tag, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
      changes_.push_back({tag, value, NowNs()});
    }
  }

  std::mutex mutex_;
  bool stop_ = false;
  uint64_t next_ = 0;  // changes made so far
  uint64_t random_ = 0x9E3779B97F4A7C15ull;
  std::thread thread_;
  std::vector<DeviceChange> changes_;
};

// The child: starts the simulators, reports their ports, then answers the
// parent's commands until the parent closes its end of the pipe.
[[noreturn]] void RunChild(int count, int commandFd, int answerFd) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::vector<std::unique_ptr<plcsim::PlcSimulator>> sims;
  std::unique_ptr<std::atomic<uint64_t>[]> counts(new std::atomic<uint64_t>[static_cast<size_t>(count)]);
  std::unique_ptr<std::atomic<uint64_t>[][kCommandKinds]> commands(
      new std::atomic<uint64_t>[static_cast<size_t>(count)][kCommandKinds]);
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    for (auto &n : commands[static_cast<size_t>(i)]) n = 0;
    counts[static_cast<size_t>(i)] = 0;
    plcsim::SimulatorConfig config;
    config.TcpPort = 0;
    config.MaxNotifications = kBenchMaxNotifications;
    sims.push_back(std::make_unique<plcsim::PlcSimulator>(config));
    plcsim::PlcSimulator *sim = sims.back().get();
    std::atomic<uint64_t> *counter = &counts[static_cast<size_t>(i)];
    std::atomic<uint64_t> *byCommand = commands[static_cast<size_t>(i)];
    sim->OnRequest([sim, counter, byCommand](const plcsim::RecordedRequest &r) {
      byCommand[r.CommandId < kCommandKinds ? r.CommandId : 0].fetch_add(1, std::memory_order_relaxed);
      if (counter->fetch_add(1, std::memory_order_relaxed) % kClearEvery == kClearEvery - 1)
        sim->ClearRequests();
    });
    if (!sim->Start()) _exit(3);
    ports.push_back(sim->Port());
  }
  if (!WriteAll(answerFd, ports.data(), ports.size() * sizeof(uint16_t))) _exit(4);
  Changer changer;
  Command command;
  while (ReadAll(commandFd, &command, sizeof command, -1)) {
    const bool known = command.index >= 0 && command.index < count;
    bool ok = true;
    if (command.kind == kAskCounts) {
      std::vector<uint64_t> values;
      for (int i = 0; i < count; ++i) values.push_back(counts[static_cast<size_t>(i)].load());
      ok = WriteAll(answerFd, values.data(), values.size() * sizeof(uint64_t));
    } else if (command.kind == kAskTraffic && known) {
      plcsim::PlcSimulator &sim = *sims[static_cast<size_t>(command.index)];
      const plcsim::TrafficCounts t = sim.Traffic();
      DeviceTraffic out{t.FramesReceived,      t.BytesReceived,           t.BytesSent, t.NotificationFrames,
                        t.NotificationSamples, sim.ActiveNotifications(), {}};
      for (int k = 0; k < kCommandKinds; ++k)
        out.byCommand[k] = commands[static_cast<size_t>(command.index)][k];
      ok = WriteAll(answerFd, &out, sizeof out);
    } else if (command.kind == kStartChanges && known && command.a > 0 && command.b > 0) {
      changer.Start(sims[static_cast<size_t>(command.index)].get(), command.a, command.b);
    } else if (command.kind == kStopChanges) {
      const std::vector<DeviceChange> changes = changer.Stop();
      const uint64_t n = changes.size();
      ok = WriteAll(answerFd, &n, sizeof n) && WriteAll(answerFd, changes.data(), n * sizeof(DeviceChange));
    }
    if (!ok) break;
  }
  changer.Stop();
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
  if (!Send(kAskCounts) ||
      !ReadAll(answerFd_, counts.data(), counts.size() * sizeof(uint64_t), kAnswerTimeoutMs)) {
    return {};
  }
  return counts;
}

bool SimulatorProcess::Send(char kind, int index, int a, int b) {
  Command command;
  command.kind = kind;
  command.index = index;
  command.a = a;
  command.b = b;
  return commandFd_ >= 0 && WriteAll(commandFd_, &command, sizeof command);
}

bool SimulatorProcess::Traffic(int index, DeviceTraffic *out) {
  return Send(kAskTraffic, index) && ReadAll(answerFd_, out, sizeof *out, kAnswerTimeoutMs);
}

bool SimulatorProcess::StartChanges(int index, int tags, int perSecond) {
  return Send(kStartChanges, index, tags, perSecond);
}

std::vector<DeviceChange> SimulatorProcess::StopChanges() {
  uint64_t n = 0;
  if (!Send(kStopChanges) || !ReadAll(answerFd_, &n, sizeof n, kAnswerTimeoutMs)) return {};
  std::vector<DeviceChange> changes(n);
  if (!ReadAll(answerFd_, changes.data(), n * sizeof(DeviceChange), kAnswerTimeoutMs)) return {};
  return changes;
}

// A request for counts that fails gives an empty list, so the total is then 0.
uint64_t SimulatorProcess::TotalRequests() {
  uint64_t total = 0;
  for (uint64_t n : RequestCounts()) total += n;
  return total;
}

}  // namespace bench
