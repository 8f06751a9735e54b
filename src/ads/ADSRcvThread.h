// The receive thread: reads what the socket has, lets the frame parser take it
// apart, and hands matching responses to the requester.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AmsFrameParser.h"

struct PortContext;

constexpr uint32_t kMaxRxDataLength = 104857600;  // 100 MiB: never allocated
// Bytes the receive thread asks the socket for at once.
constexpr int32_t kRxReadSize = 16384;

// The port's receive thread, from the open to the close: serves each
// connection that the connection thread hands it.
void ADSRcvThread(PortContext *port);
// Serves one connection: reads sdPLC until the connection ends or the port
// closes, then wakes a waiting requester and clears RcvThreadRunning.
void ReceiveConnection(PortContext *port);
// One receive of up to `length` bytes from sdPLC into `buffer`: the number of
// bytes received, or 0 when the connection failed (traced; sdPLC closed unless
// the port is shutting down). `parser` tells the failure trace what was expected.
int32_t AdsTcpRcv(PortContext *port, uint8_t *buffer, int32_t length, const AmsFrameParser &parser);
bool ADSRcv(uint8_t *&buffer, uint32_t &capacity, uint32_t size);

// What the receive thread does with the frames of its port, socket aside: the
// traces, the statistics, the match with the outstanding request and the
// hand-over to the requester.
class RcvFrameHandler final : public AmsFrameHandler {
 public:
  explicit RcvFrameHandler(PortContext *port) : port_(port) {}
  bool OnTcpHeader(const uint8_t *tcpHeader, uint32_t tcpLength) override;
  void OnAmsHeader(const uint8_t *amsHeader, const AmsHeaderFields &fields) override;
  void OnOversizedFrame(const AmsHeaderFields &fields) override;
  void OnPieceBytes(uint32_t pieceLength, uint32_t count, uint32_t soFar) override;
  bool OnFrame(const uint8_t *amsHeader, const AmsHeaderFields &fields, const uint8_t *data,
               uint32_t kept) override;
  void OnBufferFailure(uint32_t size) override;
  // The data buffer could not be grown: the stream cannot be followed further.
  bool Broken() const { return broken_; }
  // A frame header is arriving with `in` of its bytes: while they agree with
  // the outstanding request's answer they keep the request alive, but only
  // until one header that agreed turned out to be no answer to it.
  void KeepHeaderAlive(uint32_t in);

 private:
  // The header of the frame being received kept the request alive.
  void EndHeader(bool answer);

  PortContext *port_;
  bool broken_ = false;
  bool headerKept_ = false;
  // The request (its invoke id + 1) for which a header that agreed was no
  // answer; 0 for none.
  uint32_t headerSpentFor_ = 0;
};

// Takes in the bytes of one receive: counts them, lets the parser hand the
// frames to the handler, and moves the outstanding request's time-out forward
// only while its own answer may be arriving: the data of a frame whose header
// matches it, and a header whose bytes so far agree with its answer (once per
// request for a header that then does not match). False when the thread must end.
bool ADSRcvBytes(PortContext *port, AmsFrameParser &parser, RcvFrameHandler &handler, const uint8_t *bytes,
                 size_t length);
