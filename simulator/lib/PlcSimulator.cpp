// The simulated router: one asio I/O thread serves the listener and every
// connection; answers, delays and segment pauses run as chained asynchronous
// steps, so Stop only has to close everything and join that one thread.
#include "PlcSimulator.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "Device.h"
#include "ExampleData.h"
#include "Notifications.h"
#include "Wire.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace plcsim {

namespace {

// Keeps a socket out of child processes: a program started by the simulator's
// owner (a test running the host program) would otherwise hold the listener
// open after Stop, so the port would still take connections nobody answers.
template <typename Socket>
void KeepFromChildProcesses(Socket &socket) {
#ifdef _WIN32
  SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(socket.native_handle())),
                       HANDLE_FLAG_INHERIT, 0);
#else
  const int fd = socket.native_handle();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
#endif
}

constexpr uint16_t kResponseFlags = 0x0005;
constexpr uint16_t kRequestFlags = 0x0004;
constexpr uint32_t kHugeDataLength = 104857600;
constexpr uint16_t kCmdAddNotification = 6, kCmdDeleteNotification = 7, kCmdNotification = 8;
// Notification frames carry at most this many payload bytes; more samples
// go into further frames.
constexpr size_t kMaxNotificationPayload = 16384;
// A client that does not read holds back at most this many notification
// frames per connection; the device samples nothing more until they are out.
constexpr size_t kMaxQueuedNotificationFrames = 64;

// One piece of output: sent after pauseMs. The last piece of an answer resumes
// reading requests (or closes the connection) once it is out.
struct Step {
  std::vector<uint8_t> bytes;
  uint32_t pauseMs = 0;
  bool endsAnswer = false;
  uint32_t notificationSamples = 0;  // a Device Notification frame with this many samples
};

struct Connection {
  explicit Connection(asio::io_context &io) : socket(io), timer(io), chatterTimer(io), notifyTimer(io) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  asio::steady_timer chatterTimer;
  asio::steady_timer notifyTimer;
  NotificationTable notifications;
  uint32_t notifyInvokeId = 0;
  size_t notifyQueued = 0;  // notification frames waiting to be written
  bool writing = false;     // a step is being sent or paused for
  int id = 0;
  uint8_t header[kTcpHeaderSize] = {};
  std::vector<uint8_t> body;
  int requests = 0;
  bool mute = false;  // after an oversize announcement nothing more is sent
  bool closed = false;
  bool closeAfterSteps = false;
  std::deque<Step> steps;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The bytes that go on the wire for an answer, after the frame faults.
std::vector<uint8_t> AnswerBytes(const RecordedRequest &r, const std::vector<uint8_t> &payload,
                                 const Fault &f) {
  // The faults are applied in a fixed order: first those that change fields and body, then those
  // that put whole frames around the answer, then those that damage the header. The answer goes
  // from the request's target back to its source.
  AmsAddress source = r.Target;
  if (f.WrongSource) source.NetId[5] = static_cast<uint8_t>(source.NetId[5] + 1);
  if (f.WrongPort) source.Port = static_cast<uint16_t>(source.Port + 1);
  const uint16_t flags = f.StateFlags >= 0 ? static_cast<uint16_t>(f.StateFlags) : kResponseFlags;
  // Unsigned addition, so a negative delta works too: id 7 with delta -1 gives 6.
  const uint32_t invokeId = r.InvokeId + static_cast<uint32_t>(f.InvokeIdDelta);
  std::vector<uint8_t> body = payload;
  if (f.ZeroDataLength || f.RouterError != 0) body.clear();
  // Only ever lengthens: an 8-byte body with a value of 20 gets 12 filler bytes. It runs after the
  // clearing above, so it can fill an emptied body again.
  if (f.OversizedAnswer > body.size()) body.resize(f.OversizedAnswer, 0xA5);
  const uint32_t amsError = f.RouterError != 0 ? f.RouterError : f.AmsErrorCode;
  std::vector<uint8_t> frame = BuildAmsFrame(r.Source, source, r.CommandId, flags, amsError, invokeId, body);
  if (f.Duplicate) {
    // Copied first, because a vector must not insert a range of itself.
    const std::vector<uint8_t> once = frame;
    frame.insert(frame.end(), once.begin(), once.end());
  }
  if (f.StaleFirst) {
    // The answer to an earlier request, arriving late, with other data.
    std::vector<uint8_t> inverted = body;
    for (uint8_t &b : inverted) b = static_cast<uint8_t>(~b);
    // The id before this one, kept to 15 bits: id 0 is preceded by 0x7FFF.
    const std::vector<uint8_t> stale =
        BuildAmsFrame(r.Source, source, r.CommandId, flags, 0, (invokeId - 1) & 0x7FFF, inverted);
    frame.insert(frame.begin(), stale.begin(), stale.end());
  }
  if (f.OversizedFrameBefore != 0) {
    const std::vector<uint8_t> big =
        BuildAmsFrame(r.Source, source, r.CommandId, kResponseFlags, 0, kChatterInvokeId,
                      std::vector<uint8_t>(f.OversizedFrameBefore, 0x5A));
    frame.insert(frame.begin(), big.begin(), big.end());
  }
  if (f.HugeDataLength) {
    // Keeps only the first header of what was built so far, then overwrites its two length fields
    // so that they agree with each other but not with the bytes sent.
    frame.resize(kFrameHeaderSize);
    std::vector<uint8_t> tcpLength, dataLength;
    PutU32(tcpLength, static_cast<uint32_t>(kAmsHeaderSize) + kHugeDataLength);
    PutU32(dataLength, kHugeDataLength);
    std::copy(tcpLength.begin(), tcpLength.end(), frame.begin() + 2);
    std::copy(dataLength.begin(), dataLength.end(), frame.begin() + 26);
  }
  if (f.ShortLengthField) {
    // A header announcing 4 bytes, 4 zero bytes, then the real answer.
    static const uint8_t kShort[] = {0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    // Done last, so that the short header stands in front of everything else.
    frame.insert(frame.begin(), std::begin(kShort), std::end(kShort));
  }
  return frame;
}

// Cuts the bytes into pieces of segmentSize, the last one possibly shorter: 10 bytes at size 4
// give 4, 4 and 2. The first piece waits firstPauseMs, the later ones pauseMs. Size 0 means no
// cutting, and the result has at least one step even for empty input.
std::deque<Step> SplitIntoSteps(std::vector<uint8_t> bytes, uint32_t segmentSize, uint32_t firstPauseMs,
                                uint32_t pauseMs) {
  std::deque<Step> steps;
  if (segmentSize == 0 || bytes.size() <= segmentSize) {
    steps.push_back({std::move(bytes), firstPauseMs});
    return steps;
  }
  for (size_t at = 0; at < bytes.size(); at += segmentSize) {
    const size_t end = std::min(bytes.size(), at + segmentSize);
    steps.push_back({std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                     at == 0 ? firstPauseMs : pauseMs});
  }
  return steps;
}

// A frame nobody asked for: a Read answer of 4 data bytes from an address of
// its own.
std::vector<uint8_t> UnsolicitedFrame() {
  const AmsAddress from{{10, 99, 99, 99, 1, 1}, 851};
  const AmsAddress to{{10, 98, 98, 98, 1, 1}, 32905};
  std::vector<uint8_t> payload;
  PutI32(payload, 0);
  PutU32(payload, 4);
  PutU32(payload, 0xC0FFEE);
  return BuildAmsFrame(to, from, 2, kResponseFlags, 0, kChatterInvokeId, payload);
}

// A router's answer to a request it cannot deliver: no ADS payload.
std::vector<uint8_t> RouterErrorFrame(const RecordedRequest &r, uint32_t error) {
  return BuildAmsFrame(r.Source, r.Target, r.CommandId, kResponseFlags, error, r.InvokeId, {});
}

}  // namespace

struct PlcSimulator::Impl {
  // memory and chatter read from config, so config must stay declared before them: members are
  // initialised in declaration order.
  explicit Impl(SimulatorConfig c) : config(std::move(c)), memory(config.AreaSize), chatter(config.Chat) {}

  SimulatorConfig config;
  DeviceMemory memory;

  mutable std::mutex faultMutex;  // faults, closeAfter, callback, device state
  Fault standing;
  std::deque<Fault> queued;
  int closeAfter = 0;
  Chatter chatter;  // guarded by faultMutex
  std::function<void(const RecordedRequest &)> onRequest;
  // Device state (under faultMutex): run/stop and ADS errors for index ranges.
  struct ErrorRange {
    uint32_t Group, First, Last;
    int32_t Code;
  };
  bool running = true;
  int32_t stoppedResult = kAdsDeviceNotReady;
  std::vector<ErrorRange> errorRanges;
  // Notification settings (under faultMutex): refused ranges, the standing
  // fault (every notifyFaultEvery-th sending) and the queued ones.
  std::vector<ErrorRange> notifyRefusals;
  NotificationFaultKind notifyFault = NotificationFaultKind::None;
  uint32_t notifyFaultEvery = 1;
  uint64_t notifySendings = 0;
  std::deque<NotificationFaultKind> notifyQueuedFaults;
  std::atomic<bool> notifyMute{false};
  uint32_t nextNotifyHandle = 1;  // I/O thread; handles are never reused

  // The device state's answer to a request, put into the fault it is answered
  // with (a fault that already sets a result wins).
  void ApplyDeviceState(const RecordedRequest &r, Fault &fault) const {
    const bool data = r.CommandId == 2 || r.CommandId == 3 || r.CommandId == 9;
    if (!data || fault.AdsError != 0) return;
    if (!running) {
      fault.AdsError = stoppedResult;
      return;
    }
    auto touches = [](const ErrorRange &e, uint32_t group, uint32_t offset, uint32_t length) {
      const uint64_t end = uint64_t{offset} + (length == 0 ? 1 : length) - 1;
      return e.Group == group && offset <= e.Last && end >= e.First;
    };
    // A range on the sum request's own index group (0xF080, 0xF081) refuses
    // it as a whole, as a device or gateway without sum commands does.
    if (!r.SumEntries.empty()) {
      for (const ErrorRange &e : errorRanges) {
        if (!touches(e, r.IndexGroup, r.IndexOffset, 1)) continue;
        fault.AdsError = e.Code;
        return;
      }
    }
    // Otherwise every item of a sum exchange that touches a range gets that
    // range's code (the first range that it touches).
    for (size_t k = 0; k < r.SumEntries.size(); ++k) {
      const SumReadEntry &item = r.SumEntries[k];
      for (const ErrorRange &e : errorRanges) {
        if (!touches(e, item.IndexGroup, item.IndexOffset, item.Length)) continue;
        fault.SumItemErrors.push_back({static_cast<uint32_t>(k), e.Code});
        break;
      }
    }
    if (!r.SumEntries.empty()) return;
    for (const ErrorRange &e : errorRanges) {
      if (touches(e, r.IndexGroup, r.IndexOffset, r.CommandId == 3 ? r.WriteLength : r.ReadLength)) {
        fault.AdsError = e.Code;
        return;
      }
    }
  }

  mutable std::mutex recordMutex;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  int accepted = 0;
  int open = 0;
  int rejected = 0;
  int notifyHeld = 0;  // notifications held over all connections
  TrafficCounts traffic;

  // Start, Stop and the listener switches are serialised by lifeMutex; the
  // connections and the acceptor are touched only on the I/O thread.
  std::mutex lifeMutex;
  // Set exactly while the simulator is started; Start and Stop test it.
  std::unique_ptr<asio::io_context> io;
  // Keeps run() from returning while there is nothing to do, such as when the listener is closed
  // and no client is connected.
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  // Holds the real port after Start, so the listener reopens on the same one.
  asio::ip::tcp::endpoint endpoint;
  std::thread ioThread;
  std::atomic<std::thread::id> ioThreadId{};
  std::atomic<uint16_t> port{0};
  bool stopping = false;
  std::map<int, ConnectionPtr> connections;

  // Must stay declared after memory: it is destroyed first, which joins its thread before the
  // memory goes.
  ExampleData example{memory};

  bool OnIoThread() const { return std::this_thread::get_id() == ioThreadId.load(); }

  // Runs fn on the I/O thread and waits for it (directly when already there).
  template <class F>
  void RunOnIo(F fn) {
    if (!io) return;
    // Posting and then waiting on the I/O thread itself would block forever.
    if (OnIoThread()) return fn();
    std::promise<void> done;
    // Capturing by reference works because this function does not return before fn has run.
    asio::post(*io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // RunOnIo for a caller on any thread: one off the I/O thread waits for
  // Start and Stop (the I/O thread itself must not, Stop joins it).
  template <class F>
  void RunFromAnyThread(F fn) {
    if (OnIoThread()) return fn();
    std::lock_guard<std::mutex> lock(lifeMutex);
    RunOnIo(fn);
  }

  std::error_code Listen() {
    std::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return ec;
    KeepFromChildProcesses(*acceptor);
#ifndef _WIN32
    // Lets the listener come back on its port while old connections linger;
    // on Windows this option would let a second listener share the port.
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // A failed attempt leaves the acceptor closed, so is_open() tells the truth and a later
    // attempt can open it again.
    if (ec) {
      std::error_code ignored;
      acceptor->close(ignored);
    }
    return ec;
  }

  // Each accept gets a fresh Connection, and the handler starts the next accept. A closed listener
  // ends the chain; other errors only skip that client.
  void Accept() {
    auto conn = std::make_shared<Connection>(*io);
    acceptor->async_accept(conn->socket, [this, conn](std::error_code ec) {
      if (ec == asio::error::operation_aborted || stopping || !acceptor->is_open()) return;
      if (!ec) Adopt(conn);
      Accept();
    });
  }

  void Adopt(const ConnectionPtr &conn) {
    std::error_code ignored;
    KeepFromChildProcesses(conn->socket);
    conn->socket.set_option(asio::ip::tcp::no_delay(true), ignored);  // segments go out as cut
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      // The id is given before the connection enters the map, where it is the key.
      conn->id = ++accepted;
      ++open;
    }
    recorded.notify_all();
    connections[conn->id] = conn;
    // Starts the two loops of a connection, one for requests and one for chatter; both end when it
    // closes.
    ReadFrame(conn);
    Chat(conn);
  }

  Chatter CurrentChatter() {
    std::lock_guard<std::mutex> lock(faultMutex);
    return chatter;
  }

  // Sends the chatter of the current setting whenever nothing else is going
  // out, and looks again every period (or every 100 ms while there is none).
  void Chat(const ConnectionPtr &conn) {
    if (conn->closed) return;
    const Chatter c = CurrentChatter();
    // Nothing may be queued or under way, so chatter never lands in the middle of an answer.
    if (c.Kind != ChatterKind::None && !conn->writing && conn->steps.empty()) {
      switch (c.Kind) {
        case ChatterKind::Unsolicited:
          conn->steps.push_back({UnsolicitedFrame(), 0, false});
          break;
        case ChatterKind::ZeroLength:
          // A bare AMS/TCP header that announces length 0.
          conn->steps.push_back({std::vector<uint8_t>(kTcpHeaderSize, 0), 0, false});
          break;
        default:
          // One byte per step, the first at once and each later one after PeriodMs. An answer that
          // becomes ready meanwhile queues behind the remaining bytes.
          conn->steps = SplitIntoSteps(UnsolicitedFrame(), 1, 0, c.PeriodMs);
          break;
      }
      Pump(conn);
    }
    conn->chatterTimer.expires_after(
        std::chrono::milliseconds(c.Kind == ChatterKind::None ? 100 : c.PeriodMs));
    conn->chatterTimer.async_wait([this, conn](std::error_code ec) {
      // Close cancels the timer, and the resulting error ends the loop.
      if (!ec) Chat(conn);
    });
  }

  void Reject(const ConnectionPtr &conn, bool close) {
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      ++rejected;
    }
    recorded.notify_all();
    if (close) Close(conn);
  }

  void Close(const ConnectionPtr &conn) {
    if (conn->closed) return;
    conn->closed = true;
    std::error_code ignored;
    conn->socket.shutdown(asio::socket_base::shutdown_both, ignored);
    conn->socket.close(ignored);
    conn->timer.cancel();
    conn->chatterTimer.cancel();
    conn->notifyTimer.cancel();
    // The connection's notifications end with it.
    ChangeHeld(-static_cast<int>(conn->notifications.Size()));
    conn->notifications = NotificationTable();
    connections.erase(conn->id);
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      --open;
    }
    recorded.notify_all();
  }

  void CloseAll() {
    // Works on a copy, because Close erases from connections during the loop.
    auto all = connections;
    for (auto &entry : all) Close(entry.second);
  }

  void ReadFrame(const ConnectionPtr &conn) {
    asio::async_read(conn->socket, asio::buffer(conn->header), [this, conn](std::error_code ec, size_t) {
      if (ec || conn->closed) return Close(conn);
      const uint32_t length = GetU32(conn->header + 2);
      // A frame too short for an AMS header or of absurd size ends the connection.
      if (length < kAmsHeaderSize || length > kMaxFrameLength) return Close(conn);
      conn->body.resize(length);
      asio::async_read(conn->socket, asio::buffer(conn->body), [this, conn](std::error_code ec2, size_t) {
        if (ec2 || conn->closed) return Close(conn);
        {
          std::lock_guard<std::mutex> lock(recordMutex);
          ++traffic.FramesReceived;
          traffic.BytesReceived += kTcpHeaderSize + conn->body.size();
        }
        // The AMS header must announce exactly the bytes the AMS/TCP length
        // brought; otherwise the stream cannot be trusted any further.
        if (GetU32(conn->body.data() + 20) != conn->body.size() - kAmsHeaderSize) return Reject(conn, true);
        HandleRequest(conn);
      });
    });
  }

  void HandleRequest(const ConnectionPtr &conn) {
    const uint8_t *h = conn->body.data();
    RecordedRequest r;
    r.Connection = conn->id;
    r.Target = GetAddress(h);
    r.Source = GetAddress(h + 8);
    r.CommandId = GetU16(h + 16);
    r.StateFlags = GetU16(h + 18);
    const uint32_t dataLength = GetU32(h + 20);
    r.InvokeId = GetU32(h + 28);
    const size_t available = conn->body.size() - kAmsHeaderSize;
    const std::vector<uint8_t> payload(h + kAmsHeaderSize,
                                       h + kAmsHeaderSize + std::min<size_t>(available, dataLength));
    DecodeRequest(payload, r);
    DecodeNotificationRequest(payload, r);
    r.RawFrame.assign(conn->header, conn->header + kTcpHeaderSize);
    r.RawFrame.insert(r.RawFrame.end(), conn->body.begin(), conn->body.end());
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      requests.push_back(r);
    }
    recorded.notify_all();

    std::function<void(const RecordedRequest &)> callback;
    {
      std::lock_guard<std::mutex> lock(faultMutex);
      callback = onRequest;
    }
    if (callback) callback(r);  // may still queue a fault for this very request

    // Only requests are answered; anything else is recorded and passed over.
    if (r.StateFlags != kRequestFlags) {
      Reject(conn, false);
      return ReadFrame(conn);
    }

    Fault fault;
    int closeLimit;
    {
      std::lock_guard<std::mutex> lock(faultMutex);
      if (!queued.empty()) {
        fault = queued.front();
        queued.pop_front();
      } else {
        fault = standing;
      }
      ApplyDeviceState(r, fault);
      closeLimit = closeAfter;
    }
    ++conn->requests;
    conn->closeAfterSteps = closeLimit > 0 && conn->requests >= closeLimit;
    std::deque<Step> answer;
    if (config.OwnNetIdOnly && std::memcmp(r.Target.NetId, config.NetId, 6) != 0) {
      answer = SplitIntoSteps(RouterErrorFrame(r, kRouterTargetNotFound), 0, fault.DelayMs, 0);
    } else {
      const bool notification = r.CommandId == kCmdAddNotification || r.CommandId == kCmdDeleteNotification;
      std::vector<uint8_t> result = fault.RouterError != 0 ? std::vector<uint8_t>{}
                                    : notification         ? NotificationAnswer(conn, r, payload, fault)
                                                   : ExecuteRequest(memory, config, r, payload, fault);
      if (fault.CloseInsteadOfAnswer) return Close(conn);
      if (fault.ShortErrorAnswer && result.size() > 4 && GetU32(result.data()) != 0) result.resize(4);
      if (!conn->mute && !fault.Drop)
        answer = SplitIntoSteps(AnswerBytes(r, result, fault), fault.SegmentSize, fault.DelayMs,
                                fault.SegmentPauseMs);
      if (fault.HugeDataLength) conn->mute = true;
    }
    if (answer.empty()) return AnswerDone(conn);
    answer.back().endsAnswer = true;
    for (Step &step : answer) conn->steps.push_back(std::move(step));
    Pump(conn);
  }

  // The answer is out (or there was none): read the next request, unless the
  // connection closes after this many.
  void AnswerDone(const ConnectionPtr &conn) {
    if (conn->closeAfterSteps) return Close(conn);
    ReadFrame(conn);
  }

  // Sends the queued steps one after the other.
  void Pump(const ConnectionPtr &conn) {
    if (conn->closed || conn->writing || conn->steps.empty()) return;
    Step &step = conn->steps.front();
    conn->writing = true;
    if (step.pauseMs) {
      conn->timer.expires_after(std::chrono::milliseconds(step.pauseMs));
      step.pauseMs = 0;
      conn->timer.async_wait([this, conn](std::error_code ec) {
        conn->writing = false;
        if (!ec) Pump(conn);
      });
      return;
    }
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(step.bytes));
    const bool endsAnswer = step.endsAnswer;
    const uint32_t samples = step.notificationSamples;
    conn->steps.pop_front();
    asio::async_write(conn->socket, asio::buffer(*bytes),
                      [this, conn, bytes, endsAnswer, samples](std::error_code ec, size_t) {
                        conn->writing = false;
                        if (samples) --conn->notifyQueued;
                        if (ec) return Close(conn);
                        {
                          std::lock_guard<std::mutex> lock(recordMutex);
                          traffic.BytesSent += bytes->size();
                          if (samples) {
                            ++traffic.NotificationFrames;
                            traffic.NotificationSamples += samples;
                          }
                        }
                        if (samples) recorded.notify_all();
                        if (endsAnswer) AnswerDone(conn);
                        Pump(conn);
                      });
  }

  void ChangeHeld(int delta) {
    if (delta == 0) return;
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      notifyHeld += delta;
    }
    recorded.notify_all();
  }

  int Held() const {
    std::lock_guard<std::mutex> lock(recordMutex);
    return notifyHeld;
  }

  // The refusal code for an add touching a refused range, or 0.
  int32_t NotifyRefusal(const AddNotificationRequest &q) {
    std::lock_guard<std::mutex> lock(faultMutex);
    const uint64_t end = uint64_t{q.IndexOffset} + q.Length - 1;
    for (const ErrorRange &e : notifyRefusals)
      if (e.Group == q.IndexGroup && q.IndexOffset <= e.Last && end >= e.First) return e.Code;
    return 0;
  }

  // The answer payload of an Add or Delete Device Notification: the result,
  // and for an Add the handle (0 when refused).
  std::vector<uint8_t> NotificationAnswer(const ConnectionPtr &conn, const RecordedRequest &r,
                                          const std::vector<uint8_t> &payload, const Fault &fault) {
    std::vector<uint8_t> out;
    int32_t code = fault.AdsError;
    if (r.CommandId == kCmdDeleteNotification) {
      if (!code && payload.size() != 4) code = kAdsInvalidSize;
      if (!code && !conn->notifications.Remove(r.NotificationHandle)) code = kAdsNotifyHandleInvalid;
      if (!code) {
        ChangeHeld(-1);
        ScheduleNotify(conn);
      }
      PutI32(out, code);
      return out;
    }
    AddNotificationRequest q;
    if (!code) code = ParseAddNotification(payload, &q);
    if (!code && q.Mode != kNotifyCyclic && q.Mode != kNotifyOnChange) code = kAdsTransModeNotSupported;
    if (!code && q.Length == 0) code = kAdsInvalidSize;
    if (!code) code = memory.Check(q.IndexGroup, q.IndexOffset, q.Length);
    if (!code) code = NotifyRefusal(q);
    if (!code && static_cast<uint32_t>(Held()) >= config.MaxNotifications)
      code = config.NotificationLimitError;
    uint32_t handle = 0;
    if (!code) {
      handle = nextNotifyHandle++;
      conn->notifications.Add(handle, q, r.Source, r.Target, NotifyClock::now());
      ChangeHeld(1);
      // The timer runs after this answer is queued, so the first sample
      // follows the answer that names its handle.
      ScheduleNotify(conn);
    }
    PutI32(out, code);
    PutU32(out, handle);
    return out;
  }

  void ScheduleNotify(const ConnectionPtr &conn) {
    if (conn->closed) return;
    const NotifyClock::time_point wake = conn->notifications.NextWake();
    if (wake == NotifyClock::time_point::max()) {
      conn->notifyTimer.cancel();
      return;
    }
    conn->notifyTimer.expires_at(wake);
    conn->notifyTimer.async_wait([this, conn](std::error_code ec) {
      if (!ec) NotifyTick(conn);
    });
  }

  // The checks whose time has come, then the frames of the samples due.
  void NotifyTick(const ConnectionPtr &conn) {
    if (conn->closed) return;
    const NotifyClock::time_point now = NotifyClock::now();
    const bool speak = !notifyMute && !conn->mute && conn->notifyQueued < kMaxQueuedNotificationFrames;
    conn->notifications.Check(memory, now, FileTimeNow(), speak);
    if (speak && conn->notifications.Due(now)) SendNotifications(conn);
    ScheduleNotify(conn);
  }

  NotificationFaultKind NextNotificationFault() {
    std::lock_guard<std::mutex> lock(faultMutex);
    if (!notifyQueuedFaults.empty()) {
      const NotificationFaultKind kind = notifyQueuedFaults.front();
      notifyQueuedFaults.pop_front();
      return kind;
    }
    if (notifyFault == NotificationFaultKind::None) return notifyFault;
    return ++notifySendings % notifyFaultEvery == 0 ? notifyFault : NotificationFaultKind::None;
  }

  void SendNotifications(const ConnectionPtr &conn) {
    const size_t before = conn->notifications.Size();
    std::vector<NotificationTable::Frame> frames =
        conn->notifications.TakeFrames(NextNotificationFault(), kMaxNotificationPayload);
    ChangeHeld(static_cast<int>(conn->notifications.Size()) - static_cast<int>(before));
    for (NotificationTable::Frame &f : frames) {
      Step step{BuildAmsFrame(f.Client, f.Device, kCmdNotification, kRequestFlags, 0, ++conn->notifyInvokeId,
                              f.Payload),
                0, false, f.Samples};
      conn->steps.push_back(std::move(step));
      ++conn->notifyQueued;
    }
    Pump(conn);
  }

  void SetListening(bool listen) {
    if (!acceptor || stopping) return;
    if (!listen) {
      std::error_code ignored;
      // Only new clients are turned away; open connections go on.
      acceptor->close(ignored);
    } else if (!acceptor->is_open() && !Listen()) {
      Accept();
    }
  }
};

PlcSimulator::PlcSimulator(SimulatorConfig config) : impl_(new Impl(std::move(config))) {}

PlcSimulator::~PlcSimulator() {
  // Stopped first, while the memory it writes to still exists.
  StopExampleData();
  Stop();
}

void PlcSimulator::StartExampleData(uint32_t periodMs) {
  impl_->example.Start(periodMs);
}
void PlcSimulator::StopExampleData() {
  impl_->example.Stop();
}

// Returns true at once when already started. On failure everything is taken down again, so a later
// call starts afresh.
bool PlcSimulator::Start(std::string *error) {
  Impl &d = *impl_;
  std::lock_guard<std::mutex> lock(d.lifeMutex);
  if (d.io) return true;
  auto fail = [&](const std::string &text) {
    if (error) *error = text;
    // The acceptor belongs to the io_context and must go before it.
    d.acceptor.reset();
    d.io.reset();
    return false;
  };
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(d.config.BindAddress, ec);
  if (ec) return fail("bad bind address '" + d.config.BindAddress + "'");
  d.io = std::make_unique<asio::io_context>(1);
  d.acceptor = std::make_unique<asio::ip::tcp::acceptor>(*d.io);
  d.endpoint = asio::ip::tcp::endpoint(address, d.config.TcpPort);
  if ((ec = d.Listen()))
    return fail("cannot listen on " + d.config.BindAddress + ":" + std::to_string(d.config.TcpPort) + ": " +
                ec.message());
  // With a configured port of 0 the system picks one; this stores the real number for Port and for
  // reopening the listener.
  d.endpoint.port(d.acceptor->local_endpoint(ec).port());
  d.port = d.endpoint.port();
  d.stopping = false;
  d.Accept();
  d.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(d.io->get_executor());
  std::promise<void> running;
  d.ioThread = std::thread([&d, &running] {
    d.ioThreadId = std::this_thread::get_id();
    running.set_value();
    d.io->run();
  });
  // Waits until the thread id is stored, because OnIoThread relies on it, and because the thread
  // uses the local promise.
  running.get_future().wait();
  return true;
}

// Must be called from a thread other than the I/O thread, which it joins. Recorded requests,
// counters and memory survive, and Start may follow.
void PlcSimulator::Stop() {
  Impl &d = *impl_;
  std::lock_guard<std::mutex> lock(d.lifeMutex);
  if (!d.io) return;
  // Sockets are touched only on the I/O thread, so the closing is posted there.
  asio::post(*d.io, [&d] {
    d.stopping = true;
    std::error_code ignored;
    d.acceptor->close(ignored);
    d.CloseAll();
  });
  // Released after the post, so run() still carries out the closing and returns once the last
  // handler is done.
  d.work.reset();
  d.ioThread.join();
  d.ioThreadId = std::thread::id();
  d.connections.clear();
  d.acceptor.reset();
  d.io.reset();
}

void PlcSimulator::SetRunning(bool running, int32_t stoppedResult) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->running = running;
  impl_->stoppedResult = stoppedResult;
}

bool PlcSimulator::Running() const {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  return impl_->running;
}

// An equal range is replaced and moves to the end of the list, and code 0 just removes it. Ranges
// that merely overlap are kept side by side.
void PlcSimulator::AddAdsErrorRange(uint32_t indexGroup, uint32_t firstOffset, uint32_t lastOffset,
                                    int32_t code) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  auto &ranges = impl_->errorRanges;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].Group == indexGroup && ranges[i].First == firstOffset && ranges[i].Last == lastOffset) {
      ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (code != 0) ranges.push_back({indexGroup, firstOffset, lastOffset, code});
}

uint16_t PlcSimulator::Port() const {
  return impl_->port;
}

void PlcSimulator::WriteMemory(uint32_t indexGroup, uint32_t offset, const std::vector<uint8_t> &bytes) {
  if (impl_->memory.Write(indexGroup, offset, bytes.data(), static_cast<uint32_t>(bytes.size())))
    throw std::out_of_range("WriteMemory: no such range in the device memory");
}

std::vector<uint8_t> PlcSimulator::ReadMemory(uint32_t indexGroup, uint32_t offset, uint32_t length) const {
  // Tested before the buffer is made, so a wild length throws out_of_range and allocates nothing.
  if (impl_->memory.Check(indexGroup, offset, length))
    throw std::out_of_range("ReadMemory: no such range in the device memory");
  std::vector<uint8_t> bytes(length);
  impl_->memory.Read(indexGroup, offset, length, bytes.data());
  return bytes;
}

void PlcSimulator::SetFault(const Fault &fault) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->standing = fault;
}

void PlcSimulator::QueueFault(const Fault &fault) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->queued.push_back(fault);
}

// Counted per connection, including requests already served; 0 or less means no limit.
void PlcSimulator::CloseAfterRequests(int n) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->closeAfter = n;
}

void PlcSimulator::RefuseConnections(bool refuse) {
  Impl &d = *impl_;
  // On the I/O thread, as in an OnRequest callback, lifeMutex must not be taken: Stop holds it
  // while it waits for this very thread.
  if (d.OnIoThread()) return d.SetListening(!refuse);
  std::lock_guard<std::mutex> lock(d.lifeMutex);
  d.RunOnIo([&d, refuse] { d.SetListening(!refuse); });
}

void PlcSimulator::DropConnections() {
  Impl &d = *impl_;
  // Skips lifeMutex here for the same reason as RefuseConnections.
  if (d.OnIoThread()) return d.CloseAll();
  std::lock_guard<std::mutex> lock(d.lifeMutex);
  d.RunOnIo([&d] { d.CloseAll(); });
}

// Each connection picks this up at its next look, at most 100 ms later if it had no chatter.
void PlcSimulator::SetChatter(const Chatter &chatter) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->chatter = chatter;
}

int PlcSimulator::RejectedFrames() const {
  std::lock_guard<std::mutex> lock(impl_->recordMutex);
  return impl_->rejected;
}

std::vector<RecordedRequest> PlcSimulator::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->recordMutex);
  return impl_->requests;
}

size_t PlcSimulator::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->recordMutex);
  return impl_->requests.size();
}

// WaitForRequests counts from here afterwards; the connection and rejection counters stay.
void PlcSimulator::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->recordMutex);
  impl_->requests.clear();
}

// All connections accepted so far, including closed ones.
int PlcSimulator::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->recordMutex);
  return impl_->accepted;
}

int PlcSimulator::OpenConnections() const {
  std::lock_guard<std::mutex> lock(impl_->recordMutex);
  return impl_->open;
}

// Returns at once when enough requests are already recorded, and false when the time runs out
// first.
bool PlcSimulator::WaitForRequests(size_t n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->recordMutex);
  return impl_->recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return impl_->requests.size() >= n; });
}

bool PlcSimulator::WaitForConnections(int n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->recordMutex);
  return impl_->recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return impl_->accepted >= n; });
}

std::vector<NotificationInfo> PlcSimulator::Notifications() const {
  Impl &d = *impl_;
  std::vector<NotificationInfo> out;
  auto collect = [&d, &out] {
    for (const auto &entry : d.connections) {
      std::vector<NotificationInfo> some = entry.second->notifications.List(entry.first);
      out.insert(out.end(), some.begin(), some.end());
    }
  };
  d.RunFromAnyThread(collect);
  return out;
}

int PlcSimulator::ActiveNotifications() const {
  return impl_->Held();
}

bool PlcSimulator::WaitForActiveNotifications(int n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->recordMutex);
  return impl_->recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return impl_->notifyHeld == n; });
}

bool PlcSimulator::WaitForNotificationFrames(uint64_t n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->recordMutex);
  return impl_->recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return impl_->traffic.NotificationFrames >= n; });
}

void PlcSimulator::SetNotificationFault(NotificationFaultKind kind, uint32_t everyN) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->notifyFault = kind;
  impl_->notifyFaultEvery = everyN == 0 ? 1 : everyN;
  impl_->notifySendings = 0;
}

void PlcSimulator::QueueNotificationFault(NotificationFaultKind kind) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->notifyQueuedFaults.push_back(kind);
}

void PlcSimulator::MuteNotifications(bool mute) {
  impl_->notifyMute = mute;
}

bool PlcSimulator::GiveUpNotification(uint32_t handle) {
  Impl &d = *impl_;
  bool found = false;
  auto giveUp = [&d, &found, handle] {
    for (auto &entry : d.connections) {
      const ConnectionPtr &conn = entry.second;
      if (!conn->notifications.GiveUp(handle, NotifyClock::now(), FileTimeNow())) continue;
      found = true;
      d.ChangeHeld(-1);
      d.ScheduleNotify(conn);
      return;
    }
  };
  d.RunFromAnyThread(giveUp);
  return found;
}

void PlcSimulator::RefuseNotifications(uint32_t indexGroup, uint32_t firstOffset, uint32_t lastOffset,
                                       int32_t code) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  auto &ranges = impl_->notifyRefusals;
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                              [&](const Impl::ErrorRange &e) {
                                return e.Group == indexGroup && e.First == firstOffset &&
                                       e.Last == lastOffset;
                              }),
               ranges.end());
  if (code != 0) ranges.push_back({indexGroup, firstOffset, lastOffset, code});
}

TrafficCounts PlcSimulator::Traffic() const {
  std::lock_guard<std::mutex> lock(impl_->recordMutex);
  return impl_->traffic;
}

// The callback runs on the I/O thread and holds up all connections while it works. An empty
// function turns it off.
void PlcSimulator::OnRequest(std::function<void(const RecordedRequest &)> callback) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->onRequest = std::move(callback);
}

}  // namespace plcsim
