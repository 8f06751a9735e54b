// Plain-word meanings of the numbers a failure carries: ADS result codes (the
// device's, the router's and the transport's) and Windows-socket error
// numbers, which the driver reports on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace hostcli {

// "1795 (0x703) invalid index offset: ..." ; an unknown code says so.
std::string DescribeAdsResult(int64_t code);
// "10061 WSAECONNREFUSED connection refused: ..."; an unknown number says so.
std::string DescribeSocketError(int64_t code);
// Whether the tables know the code (tests and the trace summary).
bool IsKnownAdsResult(int64_t code);
bool IsKnownSocketError(int64_t code);

}  // namespace hostcli
