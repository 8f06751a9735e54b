// Building and parsing AMS/TCP frames.
#include "PlcSimulator.h"
#include "Wire.h"

namespace plcsim {

namespace {
// Six NetId bytes and the port, 8 bytes together, as GetAddress reads them back.
void PutAddress(std::vector<uint8_t> &out, const AmsAddress &a) {
  out.insert(out.end(), a.NetId, a.NetId + 6);
  PutU16(out, a.Port);
}
}  // namespace

std::string AdsCommandName(uint16_t commandId) {
  switch (commandId) {
    case 1:
      return "ReadDeviceInfo";
    case 2:
      return "Read";
    case 3:
      return "Write";
    case 4:
      return "ReadState";
    case 5:
      return "WriteControl";
    case 6:
      return "AddNotification";
    case 7:
      return "DeleteNotification";
    case 8:
      return "Notification";
    case 9:
      return "ReadWrite";
    default:
      return "command " + std::to_string(commandId);
  }
}

// The field order here fixes the offsets that ParseAmsFrame reads, and those that AnswerBytes
// patches at 2 and 26.
std::vector<uint8_t> BuildAmsFrame(const AmsAddress &target, const AmsAddress &source, uint16_t commandId,
                                   uint16_t stateFlags, uint32_t errorCode, uint32_t invokeId,
                                   const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  PutU16(frame, 0);
  // Counts the AMS header and the payload but not the 6 bytes in front: a 4-byte payload gives 36.
  PutU32(frame, static_cast<uint32_t>(kAmsHeaderSize + payload.size()));
  PutAddress(frame, target);
  PutAddress(frame, source);
  PutU16(frame, commandId);
  PutU16(frame, stateFlags);
  PutU32(frame, static_cast<uint32_t>(payload.size()));
  PutU32(frame, errorCode);
  PutU32(frame, invokeId);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Leaves *frame untouched on failure. Bytes after the payload are ignored.
bool ParseAmsFrame(const std::vector<uint8_t> &bytes, AmsFrame *frame) {
  if (bytes.size() < kFrameHeaderSize) return false;
  const uint8_t *p = bytes.data();
  AmsFrame f;
  f.TcpLength = GetU32(p + 2);
  f.Target = GetAddress(p + 6);
  f.Source = GetAddress(p + 14);
  f.CommandId = GetU16(p + 22);
  f.StateFlags = GetU16(p + 24);
  f.DataLength = GetU32(p + 26);
  f.ErrorCode = GetU32(p + 30);
  f.InvokeId = GetU32(p + 34);
  const uint64_t available = bytes.size() - kFrameHeaderSize;
  // The first test keeps the subtraction from wrapping for lengths below the header size.
  if (f.TcpLength < kAmsHeaderSize || f.TcpLength - kAmsHeaderSize > available) return false;
  // Checked against the bytes at hand and not against TcpLength, so a frame whose two lengths
  // disagree can still parse, with both values kept for the caller.
  if (f.DataLength > available) return false;
  f.Payload.assign(p + kFrameHeaderSize, p + kFrameHeaderSize + f.DataLength);
  *frame = std::move(f);
  return true;
}

}  // namespace plcsim
