// Takes an AMS/TCP byte stream apart into frames. The parser knows nothing of
// sockets or threads: the receive thread feeds it whatever each read brought,
// in pieces of any size, and it reports every header and every complete frame
// to a handler.
//
// A frame is the 6-byte AMS/TCP header, the 32-byte AMS header and as many data
// bytes as the AMS header's data length announces. An AMS/TCP header whose
// length field is below 32 ends its frame at once: the next 6 bytes are the
// next AMS/TCP header. Data beyond kRxDataKeepLimit is read and discarded, not
// stored, so a peer that announces a huge frame costs no memory and the
// stream's framing survives it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AmsTcp.h"

// Data bytes of one frame kept in memory. It is larger than any answer this
// driver asks for (the largest is a sum read of 10224 bytes plus its 8-byte
// head), so an answer that fits its request is always kept whole.
constexpr uint32_t kRxDataKeepLimit = 16384;

struct AmsHeaderFields {
  uint16_t CommandId, StateFlags;
  uint32_t DataLength, ErrorCode, InvokeId;
};

AmsHeaderFields ParseAmsHeader(const uint8_t *amsHeader);

// What the parser reports. A handler returning false stops the parser at once;
// the bytes behind that point stay unread.
class AmsFrameHandler {
 public:
  // The 6 AMS/TCP header bytes are in.
  virtual bool OnTcpHeader(const uint8_t *tcpHeader, uint32_t tcpLength) = 0;
  // The 32 AMS header bytes are in; fields parsed.
  virtual void OnAmsHeader(const uint8_t *amsHeader, const AmsHeaderFields &fields) = 0;
  // The frame announces more data than is kept: the rest is discarded.
  virtual void OnOversizedFrame(const AmsHeaderFields &fields) = 0;
  // Bytes of one piece (TCP header, AMS header or data) arrived in one feed:
  // `count` of them, `soFar` of the piece's `pieceLength` in all.
  virtual void OnPieceBytes(uint32_t pieceLength, uint32_t count, uint32_t soFar) = 0;
  // A whole frame is in: `kept` data bytes at `data` (all of them unless the
  // frame was oversized). False to stop.
  virtual bool OnFrame(const uint8_t *amsHeader, const AmsHeaderFields &fields, const uint8_t *data,
                       uint32_t kept) = 0;
  // The data buffer could not be grown to `size` bytes; the parser stops.
  virtual void OnBufferFailure(uint32_t size) = 0;

 protected:
  ~AmsFrameHandler() = default;
};

class AmsFrameParser {
 public:
  // The headers are assembled in the caller's storage (6 and 32 bytes). At
  // most keepLimit data bytes of a frame are kept (tests and fuzzing use small
  // limits to reach the discard path with small inputs).
  AmsFrameParser(uint8_t *tcpHeader, uint8_t *amsHeader, uint32_t keepLimit = kRxDataKeepLimit);
  ~AmsFrameParser();
  AmsFrameParser(const AmsFrameParser &) = delete;
  AmsFrameParser &operator=(const AmsFrameParser &) = delete;

  // Takes in `length` bytes. False when the handler stopped the parser or the
  // data buffer could not be grown: the parser must not be fed again.
  bool Feed(const uint8_t *bytes, size_t length, AmsFrameHandler &handler);

  // The piece being assembled and how much of it is in, for failure traces.
  uint32_t PieceLength() const;
  uint32_t PieceSoFar() const { return have_; }
  // Starts over with the next byte as the first of a frame; the data buffer is kept.
  void Restart() {
    state_ = State::TcpHeader;
    have_ = 0;
  }
  // True while the data of a frame is arriving (its AMS header is in).
  bool InFrameData() const { return state_ == State::Data; }
  // Bytes of a frame's 38 header bytes in so far while the header is arriving
  // (1 to 37; they are in the caller's header storage), else 0.
  uint32_t HeaderBytesIn() const {
    if (state_ == State::TcpHeader) return have_;
    return state_ == State::AmsHeader ? kAmsTcpHeaderSize + have_ : 0;
  }
  // The current frame's AMS header fields; valid while InFrameData().
  const AmsHeaderFields &Fields() const { return fields_; }
  uint32_t DataCapacity() const { return capacity_; }

 private:
  enum class State { TcpHeader, AmsHeader, Data };
  bool EndFrame(AmsFrameHandler &handler);
  // Copies what the header piece still lacks from bytes[at..length); true
  // when the piece is complete.
  bool TakeHeader(uint8_t *header, uint32_t size, const uint8_t *bytes, size_t length, size_t &at,
                  AmsFrameHandler &handler);

  uint8_t *tcpHeader_;
  uint8_t *amsHeader_;
  uint32_t keepLimit_;
  uint8_t *data_ = nullptr;
  uint32_t capacity_ = 0;
  State state_ = State::TcpHeader;
  uint32_t have_ = 0;  // bytes of the current piece in
  AmsHeaderFields fields_{};
};
