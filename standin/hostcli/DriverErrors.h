// Names and meanings of the driver's error codes and the host status values,
// for the table, the plain lines and the exit messages.
#pragma once

#include <cstdint>
#include <string>

namespace hostcli {

// A short name ("ConnectionFailed", "WatchtimeTimeout", ...), "Ok" for 0 and
// "Unknown" for a code the driver does not document.
const char *DriverErrorName(int32_t code);
// One line that says what went wrong.
const char *DriverErrorMeaning(int32_t code);
// "Ok", "Failed", "Cancelled" or the number.
std::string HostStatusName(int16_t status);
// "23 ConnectionFailed: the port is not connected ..." for messages.
std::string DescribeDriverError(int32_t code);

constexpr int16_t kHostStatusFailed = 8200;
constexpr int16_t kHostStatusCancelled = 8194;

}  // namespace hostcli
