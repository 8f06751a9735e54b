/*
 * Reads the process's own cost figures from getrusage, the POSIX clocks and Linux's /proc. The CPU
 * functions return running totals, so a caller takes one value before and one after a stretch of
 * work and subtracts. Resident sizes come from one shared parser of the status file, in kB. No
 * state is kept here apart from the cached clock tick rate.
 */
#include "ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// A "Key:   123 kB" line of /proc/self/status.
long StatusKb(const std::string &key) {
  // The colon check rejects longer keys that merely begin with this one. stol skips the blanks
  // before the number and stops at the unit. A missing key gives -1, which PeakResidentKb uses to
  // choose its fallback.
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

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Threads that have ended drop out of the sum, so a difference between two calls holds only while
// the same threads live. The kernel keeps at most 15 characters of a thread name, so a longer name
// matches nothing.
double NamedThreadsCpuSeconds(const std::string &name) {
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent *entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string folder = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(folder + "/comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName != name) continue;
    // Fields 14 and 15 of stat (utime, stime) follow the name in parentheses.
    std::ifstream stat(folder + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name may itself contain blanks or parentheses, so the last ')' marks its end. Skipping
    // two characters lands on field 3, where the count below starts. With 100 ticks per second,
    // utime 150 and stime 50 add 2 seconds.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / ticks;
  }
  closedir(tasks);
  return total;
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
  // The result is not checked: if the kernel refuses the write, the old peak simply stays.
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
  // The first field is the average over the last minute.
  loadavg >> load;
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " hardware threads, Linux " +
         name.release + ", load average " + (load.empty() ? "?" : load) + " at the start";
}

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
}

}  // namespace bench
