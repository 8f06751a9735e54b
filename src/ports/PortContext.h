// The port record: everything the driver knows about one open port. The host
// allocates PortContextSize bytes per port; the record is placed at the first
// 16-byte boundary inside that memory, so in-place objects never depend on the
// host's allocation alignment.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "Atomic.h"
#include "HostAbi.h"
#include "Platform.h"
#include "UnitContext.h"

struct CADSSymbol;
class NotificationSink;

constexpr int kMaxPorts = 256;
constexpr int kTxFrameSize = 10240;
constexpr int kSumReadBufferSize = 10224;
constexpr int kParamBufferSize = 1024;
// Sockets shut down but not yet closed. Each connection attempt of the
// connection thread creates at most one socket and empties this list when the
// attempt ends, so it holds at most one entry; the spare room only matters to a
// caller that retires sockets without the connection thread (test fixtures).
constexpr int kMaxRetiredSockets = 4;

// A DCB that a queue walk has taken off its queue to answer once the walk is
// done, with its answer. A cancel that comes first empties Dcb.
struct DetachedAnswer {
  DCB *Dcb;
  int32_t Error;
  const char *Reason;
};

// An object constructed in place inside host memory at open and destroyed at close.
template <typename T>
struct InPlace {
  alignas(T) unsigned char storage[sizeof(T)];
  T &get() { return *std::launder(reinterpret_cast<T *>(storage)); }
  void construct() { new (storage) T(); }
  void destroy() { get().~T(); }
};

struct PortContext {
  uint8_t HostTraceMode;                        // 1: 0, 1 or 2 (command 15)
  HostTraceFn HostTraceCallback;                // 2: host trace function, null for none
  alignas(8) StatisticsBlock Statistics;        // 3
  int16_t UnitSlots;                            // 4
  UnitContext *Units;                           // 5
  int32_t ConnectionDown;                       // 6
  char PortName[256];                           // 7
  char RouterKeyName[256];                      // 8
  char RouterAddress[256];                      // 9
  uint8_t TargetNetId[6];                       // 10
  int32_t ADSThreadRunning;                     // 11
  int32_t ShutdownThreads;                      // 12
  int16_t RequestTimerHandle;                   // 13
  InPlace<platform::RecursiveLock> PortLock;    // 14: constructed at open, destroyed at close
  uint8_t TxFrame[kTxFrameSize];                // 15
  uint8_t PendingTarget[8];                     // 16
  uint8_t RxTcpHeader[6];                       // 17
  uint8_t RxAmsHeader[32];                      // 18
  uint8_t *RspBuffer;                           // 19
  uint32_t RspBufferSize;                       // 20
  uint32_t RspBytes;                            // 21
  int32_t StopRcvThread;                        // 22
  int32_t RcvThreadRunning;                     // 23
  uint32_t DisconnectTime;                      // 24
  uint32_t ReadStartTime;                       // 25
  uint32_t LastTxRxTime;                        // 26
  uint32_t RateWindowStart;                     // 27
  uint32_t RequestCount;                        // 28
  uint32_t ValueCount;                          // 29
  platform::SocketHandle sdPLC;                 // 30: -1 for none
  platform::SocketHandle sdConnect;             // 31: -1 for none
  platform::Ipv4Endpoint RouterEndpoint;        // 32
  platform::ManualEvent *RspEvent;              // 33: created and closed by ADSThread
  std::vector<CADSSymbol> *BatchItems;          // 34: created at open, freed at close
  std::vector<DCB *> *BatchDCBs;                // 35: same index as BatchItems; entries may be null
  int32_t RspResult;                            // 36
  uint32_t InvokeId;                            // 37
  uint8_t SumReadResponse[kSumReadBufferSize];  // 38
  uint8_t SumReadRequest[kSumReadBufferSize];   // 39
  int32_t TraceToLogFile;                       // 40
  uint32_t TraceLevel;                          // 41
  int32_t Delay;                                // 42
  int32_t UseAMSAddressAsDefaultIP;             // 43
  int32_t MaxReadsPerRequest;                   // 44
  uint32_t TimeOut;                             // 45
  uint8_t LocalNetId[6];                        // 46
  uint16_t LocalAmsPort;                        // 47
  char LocalNetworkAddress[256];                // 48
  char ParamBuffer[kParamBufferSize];           // 49
  // Read at open and kept; nothing acts on them.
  int32_t Retrys;
  int32_t AllowIPAddressInCommentField;
  int32_t SilentOption;  // "-S" or "/S" in the special options
  // Most writes of whole bytes one write cycle takes; 1 or less: one write per cycle.
  int32_t MaxWritesPerRequest;
  // Pause before the first connection attempt after a failed one, doubled after
  // each further failure up to WatchTime; 0 or less: every pause is WatchTime.
  int32_t ReconnectDelay;
  // The data of a write cycle's writes, back to back in batch order, copied
  // from the DCBs while the batch is built. Created at open, freed at close.
  std::vector<uint8_t> *BatchWriteData;
  // Sockets that CloseAndShutdownSocket took out of sdPLC or sdConnect and shut
  // down. Another thread may still be inside recv, send or connect on one of
  // them, so its number must not be freed for reuse yet: the connection thread
  // closes them once no other thread can be using them. Guarded by PortLock.
  platform::SocketHandle RetiredSockets[kMaxRetiredSockets];
  int32_t RetiredCount;
  // Wakes the connection thread when it waits for work: set when a request is
  // queued on one of the port's units, when the port closes and when the receive
  // thread ends. Constructed at open, destroyed at close, like PortLock.
  InPlace<platform::ManualEvent> WorkEvent;
  // Wakes the receive thread between connections: set when the connection
  // thread hands it a connection and when the connection thread ends.
  // Constructed and destroyed with WorkEvent.
  InPlace<platform::ManualEvent> RcvEvent;
  // 1 from the start of the receive thread until its last touch of the port
  // (atomic); the connection thread does not end before it is 0.
  int32_t RcvThreadAlive;
  // 1 once WorkEvent was set since the connection thread last reset it, so that
  // a burst of requests costs one Set (atomic).
  int32_t WorkSignalled;
  // Work-loop passes of the connection thread since the port opened (atomic;
  // read by tests and the benchmark).
  uint32_t WorkPasses;
  // 1 while the receive thread is between handing an answer over and setting
  // RspEvent outside PortLock; the requester does not arm its next request
  // before it is 0 (atomic).
  int32_t HandOverBusy;
  // The port's PortTable index + 1 while it is open; 0 for a record that is
  // not in PortTable (its threads then hold no references, see PortLife.h).
  int32_t TableSlot;
  // Even while HostTraceMode and HostTraceCallback are stable; command 15
  // makes it odd while it changes them, so a reader never uses half a change.
  uint32_t HostTraceVersion;
  // The answers of the queue walk under way (under PortLock; created at open,
  // freed at close). Walks hold PortLock from start to end, so there is at most
  // one at a time.
  std::vector<DetachedAnswer> *Answers;
  uint32_t AnswerNext;
  // 1 while the connection thread's requests first poll for their answer
  // (yielding) before they block: at Delay 0, and on the pass that follows a
  // wait for work, where the time to the answer is what counts. Written and
  // read by the connection thread only.
  int32_t SpinForAnswer;
  // Device notifications (port keys UseNotifications, NotificationCycle ms,
  // NotificationMaxDelay ms, MaxNotifications, NotificationIdle ms; read at
  // open). The table is created at open when UseNotifications is set and
  // freed at close; null otherwise.
  int32_t UseNotifications;
  int32_t NotificationCycle;
  int32_t NotificationMaxDelay;
  int32_t MaxNotifications;
  int32_t NotificationIdle;
  NotificationSink *Notifications;
  // A close asks the connection thread to delete the live notifications: 1
  // asked (at NotificationsCloseTime), 2 done (atomic).
  int32_t NotificationsClosing;
  uint32_t NotificationsCloseTime;
  // Parameter ConnectTimeout (ms): the longest connect to one router address;
  // 0 or less: not set (the platform's wait with one address, 5000 with a list).
  int32_t ConnectTimeout;
  // 1 once a request was queued on a ControlQueue (or one there still waits)
  // since the connection thread last answered the control queues (atomic).
  int32_t ControlPending;
};

// Bytes the host allocates per port: the record plus room to align it.
constexpr size_t kPortContextAllocSize = sizeof(PortContext) + 16;
static_assert(kPortContextAllocSize < 65536, "PortContextSize is a 16-bit field");

// The record inside the host's port memory (first 16-byte boundary).
PortContext *PortContextFromHostMemory(void *memory);

// The 256 open ports by port index; empty entries are null.
extern PortContext *PortTable[kMaxPorts];
// The PortTable entry of an index, or null for an index out of range or not open.
PortContext *PortLookup(int32_t portIndex);
// The unit record at index of a port's Units array (no range test).
inline UnitContext *UnitAt(PortContext *port, int32_t index) {
  return &port->Units[index];
}

// Sets the port's work event, which wakes the connection thread if it waits
// for work (a request was queued, the port closes, the connection ended).
// Cheap when the thread is busy: one Set per pass at most.
inline void SignalWork(PortContext *port) {
  if (AtomicExchange(port->WorkSignalled, 1) == 0) port->WorkEvent.get().Set();
}

// Shorthand for the port lock.
inline platform::RecursiveLock &Lock(PortContext *port) {
  return port->PortLock.get();
}
