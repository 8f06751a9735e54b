// The stand-in SCADA host: the host callback with its services (one-shot timers
// each run on a thread of its own, a millisecond clock that tests can move forward,
// a switch that refuses timers), and the loader that loads a driver library by
// path and starts it the way the host does.
#pragma once

#include <cstdint>
#include <string>

#include "HostAbi.h"

namespace standin {

// The host callback handed to the driver with command 0 (services 0, 1, 3, 4, 5;
// unknown services return 0).
extern "C" int32_t ORV_CDECL HostCallbackEntry(int32_t service, ...);

// Host clock: real monotonic milliseconds plus an offset that tests can add to.
uint32_t HostNow();
void AdvanceHostClock(uint32_t milliseconds);

// The name of the timer threads (Linux), so that their CPU time can be told apart.
constexpr const char *kTimerThreadName = "host-timer";

// How the host's timers behave; each keeps the host contract (an arm makes the
// handler run once after the period, on a host thread):
// - Replace: an arm replaces the due time of one still pending; the handler
//   runs outside every lock of the host;
// - LockedRuns: as Replace, but each run holds a per-timer (re-entrant) lock
//   that every arm and release of the timer also takes;
// - RunPerArm: every arm schedules one run of its own.
// A timer keeps the model that was set when it was created. The first model
// comes from the environment variable ORVANTE_HOST_TIMERS ("replace",
// "locked", "per-arm"; Replace when unset or unknown).
enum class TimerModel { Replace, LockedRuns, RunPerArm };
void SetTimerModel(TimerModel model);
TimerModel CurrentTimerModel();
// The model named by text ("replace", "locked", "per-arm"); false for another text.
bool ParseTimerModel(const char *text, TimerModel *model);
// Arms made while an earlier arm of the same timer had not yet run, since the
// program started.
uint64_t TimerArmsWhilePending();
// Timers released from a run of their own handler, since the program started.
uint64_t TimerReleasesFromItsOwnRun();
// An arm service that takes its time: an arm made from a handler run waits
// `milliseconds` before it arms (0: at once, the default); and the arms
// waiting so right now.
void SetTimerArmDelay(uint32_t milliseconds);
int TimerArmsDelayed();

// Service 0 answers -1 while refusal is on.
void SetTimerRefusal(bool refuse);
// Timers currently registered (not released), and handler calls made so far.
int TimerCount();
uint64_t TimerHandlerCalls();
// Returns once no timer is due (armed with a due time that has passed) and no
// handler is running; a handler that arms its timer for later counts as done.
void WaitForDueTimers();
// Stops the timer threads after releasing every timer (end of a test program).
void ShutdownTimers();

// A driver library loaded by path (the native shared library, or ORVANTE.dll
// under Wine), with its Driver entry.
class DriverLibrary {
 public:
  DriverLibrary() = default;
  ~DriverLibrary();
  DriverLibrary(const DriverLibrary &) = delete;
  DriverLibrary &operator=(const DriverLibrary &) = delete;
  // Sets the parameter file first (the driver reads it while it loads), then
  // loads the library and finds Driver. False with a reason in *error.
  bool Load(const std::string &path, const std::string &parameterFile, std::string *error);
  void Unload();
  bool Loaded() const { return entry_ != nullptr; }
  DriverEntryFn Entry() const { return entry_; }
  void Call(DCB *dcb) const { entry_(dcb); }

 private:
  void *module_ = nullptr;
  DriverEntryFn entry_ = nullptr;
};

// The default file name of the native driver library / the Windows DLL in a build folder.
std::string DefaultDriverFileName();

// The folder of the running program, ending in the platform's path separator
// (the build folder, where the driver library and the tests lie side by side).
std::string ExecutableFolder();

// Sends command 0 with HostCallbackEntry (the host's first call).
void SendInitialise(DriverEntryFn driver);

}  // namespace standin
