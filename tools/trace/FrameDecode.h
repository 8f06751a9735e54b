// Decodes the frames the driver dumps into its trace: the AMS/TCP header, the
// AMS header and the ADS command fields of requests and answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tracetool {

// A whole frame as sent ("AdsTcpSend -> Sent"): AMS/TCP header, AMS header, ADS data.
std::string DecodeFrame(const std::vector<uint8_t> &frame);
// The 6 bytes of a received AMS/TCP header.
std::string DecodeTcpHeader(const std::vector<uint8_t> &bytes);
// The 32 bytes of a received AMS header.
std::string DecodeAmsHeader(const std::vector<uint8_t> &bytes);
// The ADS data of a frame with this command and state flags (bit 0 set: an answer);
// indexGroup and items: the index group of the request an answer belongs to
// and, for a sum read (0xF080), its number of items; 0 when not known.
std::string DecodeAdsData(uint16_t command, uint16_t stateFlags, const std::vector<uint8_t> &data,
                          uint32_t indexGroup = 0, uint32_t items = 0);

}  // namespace tracetool
