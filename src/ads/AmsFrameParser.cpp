// The frame parser: a state machine over the three pieces of a frame.
#include "AmsFrameParser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ADSRcvThread.h"
#include "AmsFrame.h"
#include "LittleEndian.h"

// Needs all 32 header bytes at h. The offset constants count from the start of the whole frame, so
// 6 is taken off each: the command id at 22 is read from h + 16.
AmsHeaderFields ParseAmsHeader(const uint8_t *h) {
  AmsHeaderFields f;
  f.CommandId = GetLe16(h + AmsHeaderOffset(kCommandIdOffset));
  f.StateFlags = GetLe16(h + AmsHeaderOffset(kStateFlagsOffset));
  f.DataLength = GetLe32(h + AmsHeaderOffset(kDataLengthOffset));
  f.ErrorCode = GetLe32(h + AmsHeaderOffset(kErrorCodeOffset));
  f.InvokeId = GetLe32(h + AmsHeaderOffset(kInvokeIdOffset));
  return f;
}

// A limit below 4 is raised to 4, so a frame with at least 4 data bytes hands at least 4 to the
// handler.
AmsFrameParser::AmsFrameParser(uint8_t *tcpHeader, uint8_t *amsHeader, uint32_t keepLimit)
    : tcpHeader_(tcpHeader), amsHeader_(amsHeader), keepLimit_(keepLimit < 4 ? 4 : keepLimit) {}

AmsFrameParser::~AmsFrameParser() {
  // The data buffer belongs to the parser, the two header buffers to the caller. It is still null
  // if no frame brought data, which free accepts.
  std::free(data_);
}

uint32_t AmsFrameParser::PieceLength() const {
  switch (state_) {
    case State::TcpHeader:
      return kAmsTcpHeaderSize;
    case State::AmsHeader:
      return kAmsHeaderSize;
    case State::Data:
      return fields_.DataLength;
  }
  return 0;
}

bool AmsFrameParser::EndFrame(AmsFrameHandler &handler) {
  const uint32_t kept = std::min(fields_.DataLength, keepLimit_);
  // Reset before the handler runs, so the parser already stands at a frame start whatever OnFrame
  // returns. For a frame without data, data_ may be null or hold older bytes, and kept is 0.
  state_ = State::TcpHeader;
  have_ = 0;
  return handler.OnFrame(amsHeader_, fields_, data_, kept);
}

bool AmsFrameParser::TakeHeader(uint8_t *header, uint32_t size, const uint8_t *bytes, size_t length,
                                size_t &at, AmsFrameHandler &handler) {
  // Takes what the header lacks or what the feed still has, whichever is less: with 20 of 32 bytes
  // in and 50 waiting, 12 are taken.
  const uint32_t take = static_cast<uint32_t>(std::min<size_t>(length - at, size - have_));
  std::memcpy(header + have_, bytes + at, take);
  at += take;
  have_ += take;
  handler.OnPieceBytes(size, take, have_);
  if (have_ < size) return false;
  have_ = 0;
  return true;
}

bool AmsFrameParser::Feed(const uint8_t *bytes, size_t length, AmsFrameHandler &handler) {
  size_t at = 0;
  // Each pass consumes at least one byte, because no state is entered with its piece already
  // complete.
  while (at < length) {
    switch (state_) {
      case State::TcpHeader: {
        if (!TakeHeader(tcpHeader_, kAmsTcpHeaderSize, bytes, length, at, handler)) break;
        const uint32_t tcpLength = GetLe32(tcpHeader_ + kTcpLengthOffset);
        // A length too short for an AMS header ends the frame here.
        if (tcpLength >= kAmsHeaderSize) state_ = State::AmsHeader;
        if (!handler.OnTcpHeader(tcpHeader_, tcpLength)) return false;
        break;
      }
      case State::AmsHeader: {
        if (!TakeHeader(amsHeader_, kAmsHeaderSize, bytes, length, at, handler)) break;
        fields_ = ParseAmsHeader(amsHeader_);
        handler.OnAmsHeader(amsHeader_, fields_);
        // Ended here because the Data state would wait for a byte that belongs to the next frame.
        if (fields_.DataLength == 0) {
          if (!EndFrame(handler)) return false;
          break;
        }
        // Memory follows the kept part, not the announced length.
        const uint32_t keep = std::min(fields_.DataLength, keepLimit_);
        if (!ADSRcv(data_, capacity_, keep)) {
          handler.OnBufferFailure(keep);
          return false;
        }
        if (fields_.DataLength > keepLimit_) handler.OnOversizedFrame(fields_);
        state_ = State::Data;
        break;
      }
      case State::Data: {
        const uint32_t take =
            static_cast<uint32_t>(std::min<size_t>(length - at, fields_.DataLength - have_));
        // Only the first keepLimit_ bytes are stored; the rest is passed over.
        if (have_ < keepLimit_) {
          // With a limit of 16384 and 16000 bytes in, a take of 1000 stores 384; have_ still
          // advances by 1000, which keeps the frame's end in the right place.
          const uint32_t stored = std::min(take, keepLimit_ - have_);
          std::memcpy(data_ + have_, bytes + at, stored);
        }
        at += take;
        have_ += take;
        handler.OnPieceBytes(fields_.DataLength, take, have_);
        if (have_ == fields_.DataLength && !EndFrame(handler)) return false;
        break;
      }
    }
  }
  return true;
}
