// The receive path as the router's side of the connection sees it: any byte
// stream, sent over a real loopback TCP connection to a port record whose real
// receive thread (ADSRcvThread) reads it, with or without a request of the
// real synchronous request layer (AdsSyncReqTcp) waiting for its answer.
//
// Beyond the sanitizers, each input is checked against a model of the frame
// loop: the frames counted, the bytes received, and the result, size and data
// that the waiting request gets when exactly one frame answers it. The
// response buffer is exactly as large as the request expects, so any copy
// beyond it is caught by AddressSanitizer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ADSRcvThread.h"
#include "AmsFrameParser.h"
#include "AmsTcp.h"
#include "FuzzReceiveFormat.h"
#include "FuzzSupport.h"
#include "Platform.h"
#include "PortContext.h"
#include "Statistics.h"
#include "Trace.h"

using namespace fuzzreceive;
using fuzzsupport::Check;
using fuzzsupport::Fail;

namespace {

constexpr int kWaitMs = 20000;

// ---- The model of the frame loop ----------------------------------------------

static_assert(kModelErrParamSize == kAdsErrParamSize, "the model's short-answer result is the driver's");

// The frame loop's model, plus what the requester makes of the last answer:
// a success whose byte count is not the size it asked for is a size error.
// Frames with more data than the receive thread keeps never complete in
// inputs this short.
FrameLoopModel Model(const uint8_t *s, size_t n, uint32_t responseSize) {
  FrameLoopModel e = ModelFrameLoop(s, n, kFirstInvokeId, responseSize != 0, responseSize, kRxDataKeepLimit);
  if (e.matches != 0 && e.result == 0 && e.rspBytes != responseSize) e.result = kAdsErrParamSize;
  return e;
}

// ---- Sockets of the router's side -------------------------------------------------

int Listener(uint16_t *port) {
  static int listener = -1;
  static uint16_t listenPort = 0;
  if (listener < 0) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
      Fail("cannot listen on 127.0.0.1");
    }
    listenPort = ntohs(a.sin_port);
  }
  *port = listenPort;
  return listener;
}

// Reads exactly n bytes within the wait; false on time-out or end of stream.
// A call interrupted by a signal (libFuzzer's timers, a profiler) is repeated.
bool ReadExactly(int fd, uint8_t *buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = ::recv(fd, buffer + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void SendAll(int fd, const uint8_t *data, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    const ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // the receive thread may already have closed its side
    sent += static_cast<size_t>(r);
  }
}

int AcceptOne(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// ---- The port record -----------------------------------------------------------

struct Port {
  std::vector<unsigned char> memory = std::vector<unsigned char>(kPortContextAllocSize, 0);
  UnitContext unit{};
  PortContext *port = nullptr;

  explicit Port(bool trace) {
    port = PortContextFromHostMemory(memory.data());
    port->PortLock.construct();
    port->WorkEvent.construct();
    port->RcvEvent.construct();
    std::memcpy(port->PortName, "FUZZ", 5);
    port->sdPLC = platform::kNoSocket;
    port->sdConnect = platform::kNoSocket;
    port->RequestTimerHandle = -1;
    port->TimeOut = 10000;
    port->TraceLevel = trace ? 0x7FFFFFFF : 0;
    port->HostTraceCallback = trace ? fuzzsupport::CheckedTraceSink : nullptr;
    std::memcpy(port->TargetNetId, kTargetNetId, 6);
    std::memcpy(port->LocalNetId, kLocalNetId, 6);
    port->LocalAmsPort = kLocalPort;
    std::memcpy(unit.TargetNetId, kTargetNetId, 6);
    unit.TargetAmsPort = kTargetPort;
    unit.InUse = 1;
    port->UnitSlots = 1;
    port->Units = &unit;
    port->RspEvent = new platform::ManualEvent();
  }
  ~Port() {
    CloseAndShutdownSocket(port, &port->sdPLC);
    CloseRetiredSockets(port);
    delete port->RspEvent;
    port->PortLock.destroy();
    port->WorkEvent.destroy();
    port->RcvEvent.destroy();
  }
  bool ReceiveThreadEnded() const {
    for (int waited = 0; waited < kWaitMs; ++waited) {
      if (AtomicLoad(port->RcvThreadRunning) == 0) return true;
      platform::SleepMs(1);
    }
    return false;
  }
};

struct Outcome {
  int32_t result = 0;
  uint32_t bytes = 0;
};

// The request of the mode: header and data as the ADS commands send them.
Outcome RunRequest(PortContext *port, UnitContext *unit, uint16_t command, uint8_t *response,
                   uint32_t responseSize) {
  uint8_t header[16] = {0x20, 0x40, 0, 0, 0, 0, 0, 0};
  uint8_t data[12] = {1, 2, 3, 4};
  uint32_t headerLength = 0, dataLength = 0;
  if (command == 2) headerLength = 12;
  if (command == 3) headerLength = 12, dataLength = 4;
  if (command == 9) headerLength = 16, dataLength = 12;
  Outcome o;
  o.result = AdsSyncReqTcp(port, unit, command, headerLength ? header : nullptr, headerLength,
                           dataLength ? data : nullptr, dataLength, response, responseSize, &o.bytes);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::StartDriverOnce();
  // Attach whole frames to the host trace lines, so that every byte a trace
  // line claims to attach is read by fuzzsupport::CheckedTraceSink.
  TraceByteLimit = 65535;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < kPrefixSize) return -1;
  const uint8_t mode = input[0];
  const bool request = (mode & kModeRequest) != 0;
  const uint16_t command = CommandOf(mode);
  uint32_t responseSize = 0;
  if (command == 1) responseSize = 20;
  if (command == 2 || command == 9) responseSize = (input[1] | (input[2] << 8)) % (kMaxResponseSize + 1);
  const uint8_t *stream = input + kPrefixSize;
  const size_t streamLength = size - kPrefixSize;

  uint16_t listenPort = 0;
  const int listener = Listener(&listenPort);
  Port p((mode & kModeTrace) != 0);
  PortContext *port = p.port;
  const platform::SocketHandle client = platform::SocketCreateTcp();
  Check(client != platform::kNoSocket, "no socket");
  if (!platform::SocketConnect(client, platform::Ipv4Endpoint{{127, 0, 0, 1}, listenPort})) {
    platform::SocketClose(client);
    Fail("cannot connect to the listener");
  }
  const int server = AcceptOne(listener);
  Check(server >= 0, "accept failed");

  AtomicStore(port->sdPLC, client);
  AtomicStore(port->StopRcvThread, 0);
  AtomicStore(port->RcvThreadRunning, 1);
  Check(platform::StartThread([](void *q) { ReceiveConnection(static_cast<PortContext *>(q)); }, port),
        "receive thread not started");

  std::unique_ptr<uint8_t[]> response(responseSize != 0 ? new uint8_t[responseSize] : nullptr);
  if (response) std::memset(response.get(), 0xEE, responseSize);
  Outcome outcome;
  std::thread requester;
  if (request) {
    requester =
        std::thread([&] { outcome = RunRequest(port, &p.unit, command, response.get(), responseSize); });
    // The request is armed before it is sent: once its frame is here, the
    // bytes that follow arrive while it waits.
    uint8_t frame[6 + 32 + 28];
    Check(ReadExactly(server, frame, 6), "request frame not sent");
    const uint32_t length = Le32(frame + 2);
    Check(length >= 32 && length <= sizeof frame - 6, "request frame length wrong");
    Check(ReadExactly(server, frame + 6, length), "request frame cut short");
    Check(Le32(frame + 6 + 28) == kFirstInvokeId, "first request's invoke id is not 1");
    Check(frame[6 + 18] == 4 && frame[6 + 19] == 0, "request state flags are not 0x0004");
    Check(Le32(frame + 6 + 20) == length - 32, "request data length disagrees with the AMS/TCP length");
  }
  SendAll(server, stream, streamLength);
  ::close(server);  // the end of the stream ends the receive thread
  if (requester.joinable()) requester.join();
  Check(p.ReceiveThreadEnded(), "receive thread did not end after the end of the stream");
  Check(AtomicLoad(port->sdPLC) == platform::kNoSocket, "socket left open after the stream ended");

  const FrameLoopModel e = Model(stream, streamLength, responseSize);
  Check(port->Statistics.Values[kStatRxPackets] == e.rxPackets, "Rx packets differ from the frames read");
  Check(port->Statistics.Values[kStatRxBytes] == streamLength, "Rx bytes differ from the bytes read");
  if (request) {
    Check(port->RspBuffer == nullptr && port->RspBufferSize == 0, "response slot not returned to idle");
    if (outcome.result == 0) Check(outcome.bytes == responseSize, "success with a wrong response size");
    if (e.matches == 0) Check(outcome.result == kAdsErrDevice, "lost connection not reported as 1792");
    if (e.matches == 1) {
      Check(outcome.result == e.result, "request result differs from the answer");
      Check(outcome.bytes == e.rspBytes, "response byte count differs from the answer");
      if (e.copied) {
        Check(std::memcmp(response.get(), e.data, e.rspBytes) == 0, "response data differ from the answer");
      } else {
        for (uint32_t i = 0; i < responseSize; ++i)
          Check(response[i] == 0xEE, "data copied that did not fit");
      }
    }
  }
  return 0;
}
