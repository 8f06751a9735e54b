#include "ProcessMetrics.h"

#include <sys/resource.h>
#include <sys/utsname.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace bench {

namespace {

// A "Key:   123 kB" line of /proc/self/status.
long StatusKb(const std::string &key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

}  // namespace

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long ResidentKb() {
  return StatusKb("VmRSS");
}

long PeakResidentKb() {
  const long peak = StatusKb("VmHWM");
  if (peak >= 0) return peak;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void ResetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

std::string MachineLine() {
  std::string model = "unknown CPU";
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 10, "model name") == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) model = line.substr(colon + 2);
      break;
    }
  }
  utsname name{};
  uname(&name);
  // The load when the run began: other work on the machine moves the figures.
  std::string load;
  std::ifstream loadavg("/proc/loadavg");
  loadavg >> load;
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " hardware threads, Linux " +
         name.release + ", load average " + (load.empty() ? "?" : load) + " at the start";
}

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
}

}  // namespace bench
