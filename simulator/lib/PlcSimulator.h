// A PLC simulator: an ADS device behind an AMS message router on loopback.
// It accepts AMS/TCP connections, answers Read Device Info, Read, Write and
// Read/Write (sum read on 0xF080, sum write on 0xF081) on memory areas 0xF020, 0xF030 and 0x4020,
// adds and deletes device notifications and pushes their samples, records
// what it received, and injects faults on request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plcsim {

struct AmsAddress {
  uint8_t NetId[6];
  uint16_t Port;
};

// A peer that talks without being asked, on every connection, all the time.
enum class ChatterKind {
  None,
  Unsolicited,  // a whole answer frame nobody asked for (invoke id 0x7FFFABCD), every PeriodMs
  ZeroLength,   // a 6-byte AMS/TCP header with length 0, every PeriodMs
  SlowSender,   // an unsolicited frame sent one byte every PeriodMs, then the next one
};
struct Chatter {
  ChatterKind Kind = ChatterKind::None;
  uint32_t PeriodMs = 100;
};
// "None", "Unsolicited", "ZeroLength" or "SlowSender".
inline const char *ChatterName(ChatterKind kind) {
  switch (kind) {
    case ChatterKind::Unsolicited:
      return "Unsolicited";
    case ChatterKind::ZeroLength:
      return "ZeroLength";
    case ChatterKind::SlowSender:
      return "SlowSender";
    default:
      return "None";
  }
}

struct SimulatorConfig {
  uint16_t TcpPort = 48898;  // 0: any free port (see PlcSimulator::Port)
  std::string BindAddress = "127.0.0.1";
  uint8_t Version = 3, Revision = 1;
  uint16_t Build = 77;
  std::string DeviceName = "Plc30 App";  // cut to 16 bytes on the wire
  uint32_t AreaSize = 65536;             // bytes in each of 0xF020, 0xF030, 0x4020
  // With OwnNetIdOnly the device answers only requests addressed to NetId;
  // any other target gets the router's error answer kRouterTargetNotFound.
  bool OwnNetIdOnly = false;
  uint8_t NetId[6] = {0, 0, 0, 0, 0, 0};
  Chatter Chat;  // see PlcSimulator::SetChatter
  // Device notifications held at once over all connections; an add beyond
  // them is refused with NotificationLimitError.
  uint32_t MaxNotifications = 550;
  int32_t NotificationLimitError = 1814;  // 0x716: no more notification handles
};

// How a Device Notification frame misbehaves (PlcSimulator::SetNotificationFault).
enum class NotificationFaultKind {
  None,
  UnknownHandle,    // the first stamp starts with a sample for kUnknownNotificationHandle
  WrongSampleSize,  // the first sample carries one byte more than its notification's length
  Truncated,        // the last stamp counts one sample more than the frame carries
  GiveUp,           // the first sample has no data: the device gives that handle up
};

// One notification the device holds.
struct NotificationInfo {
  int Connection;
  uint32_t Handle, IndexGroup, IndexOffset, Length;
  uint32_t Mode, MaxDelayMs, CycleTimeMs;
  uint64_t SamplesSent;
};

// What went over the wire, counted since Start over all connections.
struct TrafficCounts {
  uint64_t FramesReceived = 0;       // whole frames read (requests and anything else)
  uint64_t BytesReceived = 0;        // bytes of those frames, AMS/TCP headers included
  uint64_t BytesSent = 0;            // every byte written: answers, notifications, chatter
  uint64_t NotificationFrames = 0;   // Device Notification frames written
  uint64_t NotificationSamples = 0;  // samples in them
};

// One request as it arrived.
struct SumReadEntry {
  uint32_t IndexGroup, IndexOffset, Length;
};
struct RecordedRequest {
  int Connection;  // connection number, from 1
  uint16_t CommandId;
  uint16_t StateFlags;
  uint32_t InvokeId;
  AmsAddress Target, Source;
  uint32_t IndexGroup = 0, IndexOffset = 0;
  uint32_t ReadLength = 0, WriteLength = 0;  // Read: ReadLength; Write: WriteLength
  std::vector<uint8_t> WriteData;
  std::vector<SumReadEntry> SumEntries;  // for Read/Write on 0xF080 and 0xF081
  uint32_t NotificationHandle = 0;       // Delete Device Notification: the handle (an Add
                                         // fills IndexGroup, IndexOffset and ReadLength)
  std::vector<uint8_t> RawFrame;         // the whole frame as received
};

// Faults, applied to the next matching request(s). Set with PlcSimulator::SetFault
// for every later request, or QueueFault for exactly one later request.
struct Fault {
  uint32_t DelayMs = 0;           // answer late
  bool Drop = false;              // never answer
  int32_t InvokeIdDelta = 0;      // answer with invoke id + delta
  bool WrongSource = false;       // answer from another AMS address (last NetId byte + 1)
  int32_t StateFlags = -1;        // answer with these flags (-1: 0x0005)
  bool ShortLengthField = false;  // AMS/TCP length below 32: a 6-byte header with length 4, then
                                  // 4 zero bytes, then the real answer
  bool HugeDataLength = false;    // announce 104857600 data bytes: only the 38 header bytes are
                                  // sent, and the connection stays open but answers nothing more
  uint32_t SegmentSize = 0;       // send the answer in pieces of this size
  uint32_t SegmentPauseMs = 0;    // pause between the pieces
  int32_t AdsError = 0;           // whole-request ADS result (the request is not carried out)
  int32_t SumItemIndex = -1;      // sum read or write: this item gets SumItemError (and a
                                  // write of it is not carried out)
  int32_t SumItemError = 0;
  // Sum read or write: further items, each with its result (the ADS error
  // ranges fail every item that touches them).
  std::vector<std::pair<uint32_t, int32_t>> SumItemErrors;
  int32_t ZeroDataLength = 0;         // non-zero: answer with AMS data length 0 and no payload
  bool CloseInsteadOfAnswer = false;  // close the connection instead of answering
  uint32_t AmsErrorCode = 0;          // the answer's AMS header error code (payload as usual)
  uint32_t RouterError = 0;           // answer as a router that cannot deliver: AMS error code this,
                                      // no ADS payload; the request is not carried out
  bool Duplicate = false;             // send the answer twice
  bool StaleFirst = false;            // first an answer with the previous invoke id and other data
  bool WrongPort = false;             // answer from the right NetId but AMS port + 1
  bool ShortErrorAnswer = false;      // an error answer carries the 4-byte result alone
  uint32_t OversizedFrameBefore = 0;  // first an unrelated frame carrying this many data bytes
  uint32_t OversizedAnswer = 0;       // the answer's payload padded to this many bytes
};

// The result a stopped device gives reads and writes (0x707, device not ready).
constexpr int32_t kAdsDeviceNotReady = 1799;

class PlcSimulator {
 public:
  explicit PlcSimulator(SimulatorConfig config = {});
  ~PlcSimulator();
  PlcSimulator(const PlcSimulator &) = delete;
  PlcSimulator &operator=(const PlcSimulator &) = delete;

  bool Start(std::string *error = nullptr);  // listens; returns once it accepts
  void Stop();                               // closes every connection and the listener
  uint16_t Port() const;                     // the TCP port it listens on

  // Memory areas (index groups 0xF020, 0xF030, 0x4020); both throw
  // std::out_of_range for an unknown group or a range beyond the area.
  void WriteMemory(uint32_t indexGroup, uint32_t offset, const std::vector<uint8_t> &bytes);
  std::vector<uint8_t> ReadMemory(uint32_t indexGroup, uint32_t offset, uint32_t length) const;

  // Faults.
  void SetFault(const Fault &fault);    // for every later request (Fault{} clears)
  void QueueFault(const Fault &fault);  // for one later request, in order
  void CloseAfterRequests(int n);       // close each connection after n requests (0: never)
  void RefuseConnections(bool refuse);  // stop listening / listen again
  void DropConnections();               // close every open connection now
  // Chatter on every connection, open or opened later (ChatterKind::None stops it).
  void SetChatter(const Chatter &chatter);
  // Frames that broke the input checks: an AMS/TCP length that disagrees with
  // the AMS header's data length (the connection is closed), or state flags
  // that are not a request's (recorded, not answered).
  int RejectedFrames() const;

  // Device state. A stopped device still answers Read Device Info, but its
  // Reads, Writes and Read/Writes get stoppedResult (default 1799, device not ready).
  void SetRunning(bool running, int32_t stoppedResult = kAdsDeviceNotReady);
  bool Running() const;
  // Every Read, Write or Read/Write touching [firstOffset, lastOffset] of
  // indexGroup gets the ADS result code (0 removes the range); in a sum read
  // the first item that touches it gets the code. Added ranges all apply.
  void AddAdsErrorRange(uint32_t indexGroup, uint32_t firstOffset, uint32_t lastOffset, int32_t code);

  // What arrived.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  int ConnectionCount() const;  // connections accepted so far
  int OpenConnections() const;
  // Waits until at least n requests were received; false after timeoutMs.
  bool WaitForRequests(size_t n, uint32_t timeoutMs) const;
  bool WaitForConnections(int n, uint32_t timeoutMs) const;

  // Device notifications (Add 6, Delete 7, and the Device Notification
  // frames, command 8, the device sends). See simulator/README.md.
  std::vector<NotificationInfo> Notifications() const;  // held now, by connection and handle
  int ActiveNotifications() const;
  // Waits until exactly n notifications are held; false after timeoutMs.
  bool WaitForActiveNotifications(int n, uint32_t timeoutMs) const;
  // Waits until at least n Device Notification frames were written.
  bool WaitForNotificationFrames(uint64_t n, uint32_t timeoutMs) const;
  // Every everyN-th notification frame from now on carries the fault
  // (NotificationFaultKind::None clears); a queued fault goes into exactly the
  // next frame and wins over the standing one.
  void SetNotificationFault(NotificationFaultKind kind, uint32_t everyN = 1);
  void QueueNotificationFault(NotificationFaultKind kind);
  // Silence: no notification frames while muted (adds and deletes are still
  // answered); a value that changed meanwhile is sent once the device speaks again.
  void MuteNotifications(bool mute);
  // Sends a sample without data for handle now and forgets the handle; false
  // when no connection holds it.
  bool GiveUpNotification(uint32_t handle);
  // Adds touching [firstOffset, lastOffset] of indexGroup are refused with
  // code (0 removes the range).
  void RefuseNotifications(uint32_t indexGroup, uint32_t firstOffset, uint32_t lastOffset, int32_t code);
  TrafficCounts Traffic() const;

  // Called for every request before it is answered (tests, example data).
  void OnRequest(std::function<void(const RecordedRequest &)> callback);

  // Animates the documented demo values in 0x4020 and 0xF020 every periodMs
  // (see simulator/README.md) until StopExampleData or destruction.
  void StartExampleData(uint32_t periodMs = 200);
  void StopExampleData();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds and parses frames the way the simulator speaks them (shared with the
// fuzz seeds and the benchmark's raw client).
std::vector<uint8_t> BuildAmsFrame(const AmsAddress &target, const AmsAddress &source, uint16_t commandId,
                                   uint16_t stateFlags, uint32_t errorCode, uint32_t invokeId,
                                   const std::vector<uint8_t> &payload);

// "ReadDeviceInfo", "Read", "Write", "ReadWrite", ... or "command N".
std::string AdsCommandName(uint16_t commandId);

// One frame taken apart.
struct AmsFrame {
  uint32_t TcpLength = 0;  // the AMS/TCP length field
  AmsAddress Target{}, Source{};
  uint16_t CommandId = 0, StateFlags = 0;
  uint32_t DataLength = 0, ErrorCode = 0, InvokeId = 0;
  std::vector<uint8_t> Payload;  // the bytes behind the AMS header
};
// Parses the frame at the start of bytes; false when fewer than 38 bytes are
// there or the bytes do not hold the whole frame its lengths announce.
bool ParseAmsFrame(const std::vector<uint8_t> &bytes, AmsFrame *frame);

// ADS result codes the simulator answers with.
constexpr int32_t kAdsServiceNotSupported = 1793;    // 0x701: unknown command
constexpr int32_t kAdsInvalidIndexGroup = 1794;      // 0x702
constexpr int32_t kAdsInvalidIndexOffset = 1795;     // 0x703: offset + length beyond the area
constexpr int32_t kAdsInvalidSize = 1797;            // 0x705: lengths that do not fit together
constexpr int32_t kAdsTransModeNotSupported = 1811;  // 0x713: a transmission mode other than 3 or 4
constexpr int32_t kAdsNotifyHandleInvalid = 1812;    // 0x714: Delete of a handle not held
constexpr uint32_t kRouterTargetNotFound = 7;        // AMS error: target machine not found
constexpr uint32_t kChatterInvokeId = 0x7FFFABCD;    // invoke id of unsolicited frames
constexpr uint32_t kSumReadIndexGroup = 0xF080;
constexpr uint32_t kSumWriteIndexGroup = 0xF081;
constexpr uint32_t kNotifyCyclic = 3, kNotifyOnChange = 4;   // transmission modes
constexpr uint32_t kUnknownNotificationHandle = 0x7FFFFF01;  // never handed out
constexpr uint32_t kMaxFrameLength = 16u * 1024 * 1024;      // longer AMS/TCP lengths close the connection

}  // namespace plcsim
