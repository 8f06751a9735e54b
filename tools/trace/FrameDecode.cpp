/*
 * Turns raw frame bytes into indented, readable text. DecodeFrame splits a whole frame after the
 * 6-byte and the 32-byte header and hands the pieces to the same decoders that can be called alone
 * for pieces traced one at a time. Numbers are read by Le, which does no bounds check, so the
 * length is tested before it is called and a short piece gives a remark in the text instead of
 * fields. No state is kept between calls, so what an answer does not carry about its request must
 * come in as arguments.
 */
#include "FrameDecode.h"

#include <cstdio>

#include "PlcSimulator.h"
#include "ResultCodes.h"

namespace tracetool {

namespace {

constexpr size_t kTcpHeader = 6;
constexpr size_t kAmsHeader = 32;
constexpr uint32_t kSumRead = 0xF080;
constexpr uint32_t kSumWrite = 0xF081;

// Little-endian read: the bytes 80 F0 00 00 give 0x80 | 0xF0 << 8 = 0xF080. The width may be 4 at
// most, since the result has 32 bits, and the caller must have checked that the bytes are there.
uint32_t Le(const std::vector<uint8_t> &d, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(d[at + i]) << (8 * i);
  return v;
}

bool Has(const std::vector<uint8_t> &d, size_t at, size_t width) {
  return at + width <= d.size();
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

// Takes 8 bytes from at: six printed with dots, then a little-endian port. 5 1 2 3 1 1 followed by
// 53 03 gives 5.1.2.3.1.1:851.
std::string Address(const std::vector<uint8_t> &d, size_t at) {
  char b[48];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u.%u.%u:%u", d[at], d[at + 1], d[at + 2], d[at + 3], d[at + 4],
                d[at + 5], Le(d, at + 6, 2));
  return b;
}

// Empty when d holds all the wanted bytes, so callers can append it unconditionally.
std::string Cut(const std::vector<uint8_t> &d, size_t wanted) {
  return d.size() < wanted ? " (the trace holds " + std::to_string(d.size()) + " of its bytes)" : "";
}

// Stops at the end of d or after count bytes, whichever comes first; with nothing to show it gives
// "-", so the field is never blank.
std::string Bytes(const std::vector<uint8_t> &d, size_t at, size_t count) {
  std::string out;
  char b[4];
  for (size_t i = at; i < d.size() && i < at + count; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out.empty() ? "-" : out;
}

std::string Result(const std::vector<uint8_t> &d) {
  if (!Has(d, 0, 4)) return "result: not in the trace";
  const int32_t r = static_cast<int32_t>(Le(d, 0, 4));
  return "result " + hostcli::DescribeAdsResult(r);
}

// Each item takes 12 bytes, so with at = 16 item 2 starts at 40. The count comes from the frame
// itself; the first item that is not wholly in d ends the loop, so a count larger than the data
// does not run on.
std::string SumEntries(const std::vector<uint8_t> &d, size_t at, uint32_t count) {
  std::string out;
  for (uint32_t k = 0; k < count; ++k) {
    const size_t e = at + 12 * k;
    if (!Has(d, e, 12)) {
      out += "\n      item " + std::to_string(k) + ": not in the trace";
      break;
    }
    out += "\n      item " + std::to_string(k) + ": group " + Hex(Le(d, e, 4)) + " offset " +
           std::to_string(Le(d, e + 4, 4)) + " length " + std::to_string(Le(d, e + 8, 4));
  }
  return out;
}

}  // namespace

std::string DecodeTcpHeader(const std::vector<uint8_t> &d) {
  if (!Has(d, 0, kTcpHeader)) return "  AMS/TCP header: too short" + Cut(d, kTcpHeader);
  return "  AMS/TCP reserved " + std::to_string(Le(d, 0, 2)) + ", length " + std::to_string(Le(d, 2, 4));
}

std::string DecodeAmsHeader(const std::vector<uint8_t> &d) {
  if (!Has(d, 0, kAmsHeader)) return "  AMS header: too short" + Cut(d, kAmsHeader);
  // Offsets within the 32 bytes: target 0, source 8, command 16, flags 18, data length 20, error
  // 24, invoke id 28.
  const uint16_t flags = static_cast<uint16_t>(Le(d, 18, 2));
  const uint32_t error = Le(d, 24, 4);
  std::string out = "  AMS target " + Address(d, 0) + ", source " + Address(d, 8) + "\n  AMS command " +
                    plcsim::AdsCommandName(static_cast<uint16_t>(Le(d, 16, 2))) + ", state flags " +
                    Hex(flags) + ((flags & 1) ? " (answer)" : " (request)") + ", data length " +
                    std::to_string(Le(d, 20, 4)) + ", invoke id " + std::to_string(Le(d, 28, 4)) + ", error ";
  out += error == 0 ? "0" : hostcli::DescribeAdsResult(static_cast<int32_t>(error));
  return out;
}

std::string DecodeAdsData(uint16_t command, uint16_t stateFlags, const std::vector<uint8_t> &d,
                          uint32_t indexGroup, uint32_t items) {
  // Request and answer of one command have different layouts, so this bit picks the branch: flags
  // 5 is an answer, 4 a request.
  const bool answer = (stateFlags & 1) != 0;
  std::string out = "  ADS " + plcsim::AdsCommandName(command) + (answer ? " answer: " : " request: ");
  if (answer) {
    out += Result(d);
    if (command == 1 && Has(d, 4, 4)) {
      std::string name;
      // The name field is 16 bytes, 8 to 23, and ends early at a zero byte or where the trace is
      // cut.
      for (size_t i = 8; i < d.size() && i < 24 && d[i] != 0; ++i) name += static_cast<char>(d[i]);
      out += ", version " + std::to_string(d[4]) + "." + std::to_string(d[5]) + "." +
             std::to_string(Le(d, 6, 2)) + ", name \"" + name + "\"";
    } else if ((command == 2 || command == 9) && Has(d, 4, 4)) {
      const uint32_t length = Le(d, 4, 4);
      out += ", length " + std::to_string(length);
      // A sum read's or sum write's answer: one result per item after result and length.
      if (command == 9 && (indexGroup == kSumRead || indexGroup == kSumWrite) && items != 0 &&
          Le(d, 0, 4) == 0) {
        // Reached only if the call as a whole returned 0 and the number of items is known;
        // otherwise the answer is shown as plain data below.
        int failed = 0;
        for (uint32_t k = 0; k < items; ++k) {
          // Result k lies at 8 + 4 * k, so item 3 needs bytes 20 to 23. The failed count covers
          // only the items reached before a cut.
          if (!Has(d, 8 + 4 * k, 4)) {
            out += "\n      items " + std::to_string(k) + " on: not in the trace";
            break;
          }
          const int32_t r = static_cast<int32_t>(Le(d, 8 + 4 * k, 4));
          if (r != 0) out += "\n      item " + std::to_string(k) + ": " + hostcli::DescribeAdsResult(r);
          failed += r != 0 ? 1 : 0;
        }
        out += "\n      " + std::to_string(items) + " items, " + std::to_string(failed) + " failed";
      } else {
        out += ", data " + Bytes(d, 8, 64) + Cut(d, 8 + length);
      }
    }
    return out;
  }
  switch (command) {
    case 2:
      if (!Has(d, 0, 12)) return out + "too short" + Cut(d, 12);
      return out + "group " + Hex(Le(d, 0, 4)) + " offset " + std::to_string(Le(d, 4, 4)) + " length " +
             std::to_string(Le(d, 8, 4));
    case 3:
      if (!Has(d, 0, 12)) return out + "too short" + Cut(d, 12);
      return out + "group " + Hex(Le(d, 0, 4)) + " offset " + std::to_string(Le(d, 4, 4)) + " length " +
             std::to_string(Le(d, 8, 4)) + ", data " + Bytes(d, 12, 64) + Cut(d, 12 + Le(d, 8, 4));
    case 9: {
      if (!Has(d, 0, 16)) return out + "too short" + Cut(d, 16);
      // In a sum command the offset field carries the number of items, and the item list starts
      // right after these 16 bytes.
      const uint32_t group = Le(d, 0, 4);
      out += "group " + Hex(group) + " offset " + std::to_string(Le(d, 4, 4)) + " read length " +
             std::to_string(Le(d, 8, 4)) + " write length " + std::to_string(Le(d, 12, 4));
      if (group == kSumRead || group == kSumWrite)
        return out + (group == kSumRead ? " (sum read of " : " (sum write of ") +
               std::to_string(Le(d, 4, 4)) + " items)" + SumEntries(d, 16, Le(d, 4, 4));
      return out + ", data " + Bytes(d, 16, 64);
    }
    default:
      return out + (d.empty() ? "no data" : "data " + Bytes(d, 0, 64));
  }
}

std::string DecodeFrame(const std::vector<uint8_t> &frame) {
  std::string out = DecodeTcpHeader(frame);
  // 38 is the sum of both header sizes; past this check the slices below and the reads from ams
  // stay in range.
  if (frame.size() < kTcpHeader + kAmsHeader)
    return out + "\n  AMS header: not in the trace" + Cut(frame, 38);
  const std::vector<uint8_t> ams(frame.begin() + kTcpHeader, frame.begin() + kTcpHeader + kAmsHeader);
  out += "\n" + DecodeAmsHeader(ams);
  const std::vector<uint8_t> data(frame.begin() + kTcpHeader + kAmsHeader, frame.end());
  const uint16_t command = static_cast<uint16_t>(Le(ams, 16, 2));
  const uint16_t flags = static_cast<uint16_t>(Le(ams, 18, 2));
  // The last two arguments matter only to the answer branch; a request's group and offset are read
  // from data again. Data shorter than a field passes 0 for it.
  return out + "\n" +
         DecodeAdsData(command, flags, data, Has(data, 0, 4) ? Le(data, 0, 4) : 0,
                       Has(data, 4, 4) ? Le(data, 4, 4) : 0);
}

}  // namespace tracetool
