// AMS/TCP framing and the synchronous request.
#pragma once

#include <cstdint>

#include "Platform.h"

struct PortContext;
struct UnitContext;

constexpr uint32_t kAmsTcpHeaderSize = 6;
constexpr uint32_t kAmsHeaderSize = 32;
constexpr uint32_t kFrameHeaderSize = kAmsTcpHeaderSize + kAmsHeaderSize;  // 38
constexpr uint16_t kStateFlagsRequest = 0x0004;
constexpr uint16_t kStateFlagsResponse = 0x0005;

constexpr uint16_t kAdsCmdReadDeviceInfo = 1;
constexpr uint16_t kAdsCmdRead = 2;
constexpr uint16_t kAdsCmdWrite = 3;
constexpr uint16_t kAdsCmdReadWrite = 9;

constexpr int32_t kAdsErrDevice = 1792;               // 0x700
constexpr int32_t kAdsErrServiceNotSupported = 1793;  // 0x701
constexpr int32_t kAdsErrInvalidIndexGroup = 1794;    // 0x702
constexpr int32_t kAdsErrParamSize = 1797;            // 0x705
constexpr int32_t kAdsErrTimeout = 1817;              // 0x719
constexpr int32_t kAdsErrAborted = 1823;              // 0x71F

int32_t AdsSyncReqTcp(PortContext *port, UnitContext *unit, uint16_t commandId, const void *header,
                      uint32_t headerLength, const void *data, uint32_t dataLength, void *response,
                      uint32_t responseSize, uint32_t *responseBytes);
bool AdsTcpSend(PortContext *port, const uint8_t *frame, uint32_t length);
// Takes the socket out of a port field (sdPLC or sdConnect), shuts it down and
// retires it: the port's connection thread closes it with CloseRetiredSockets.
void CloseAndShutdownSocket(PortContext *port, platform::SocketHandle *socketField);
// Closes the port's retired sockets. Only for the thread that owns the port's
// connection, at a point where no other thread can be inside a call on any of them.
void CloseRetiredSockets(PortContext *port);
// Shuts the retired sockets down once more. A receive that another thread entered
// just after the first shutdown may not have been woken by it on every platform
// (Windows cancels only the I/O pending at that moment); the connection thread
// repeats the shutdown while it waits for the receive thread to end.
void ShutdownRetiredSockets(PortContext *port);
// Retired sockets not yet closed (read under PortLock).
int32_t RetiredSocketCount(PortContext *port);
