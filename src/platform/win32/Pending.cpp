// Placeholder definitions until the platform layer lands; removed piece by piece.
#include "Platform.h"

namespace platform {
// Startup succeeds here, so a caller first meets a failure at SocketCreateTcp.
bool SocketsStartup() {
  return true;
}
void SocketsCleanup() {}
// kNoSocket is the same failure value the socket implementations return, so callers take their
// usual error path.
SocketHandle SocketCreateTcp() {
  return kNoSocket;
}
bool SocketBind(SocketHandle, const uint8_t[4], uint16_t) {
  return false;
}
bool SocketConnect(SocketHandle, const Ipv4Endpoint &) {
  return false;
}
int SocketSend(SocketHandle, const void *, int) {
  return -1;
}
// -1 reads as an error; 0 would read as a connection closed by the peer.
int SocketRecv(SocketHandle, void *, int) {
  return -1;
}
void SocketShutdownBoth(SocketHandle) {}
void SocketClose(SocketHandle) {}
bool SocketLocalEndpoint(SocketHandle, Ipv4Endpoint *) {
  return false;
}
int SocketLastError() {
  return 0;
}
bool ParseDottedIpv4(const char *, uint8_t[4]) {
  return false;
}
bool ResolveHostIpv4(const char *, uint8_t[4]) {
  return false;
}
// False tells the caller that function will not run, so it keeps ownership of whatever argument
// points to.
bool StartThread(ThreadFunction, void *) {
  return false;
}
void SleepMs(uint32_t) {}
RecursiveLock::RecursiveLock() {}
RecursiveLock::~RecursiveLock() {}
void RecursiveLock::Lock() {}
void RecursiveLock::Unlock() {}
ManualEvent::ManualEvent() {}
ManualEvent::~ManualEvent() {}
void ManualEvent::Set() {}
void ManualEvent::Reset() {}
// Returns at once whatever the timeout, with the result of a wait that ran out.
bool ManualEvent::Wait(uint32_t) {
  return false;
}
bool CreateFolder(const char *) {
  return false;
}
// The same answer as for a folder or a path that cannot be queried.
int64_t FileSize(const char *) {
  return -1;
}
// -1 is the value the common TextAppendFile uses for no open file.
TextAppendFile::TextAppendFile() : handle_(-1), position_(0), used_(0) {}
TextAppendFile::~TextAppendFile() {}
bool TextAppendFile::Open(const char *) {
  return false;
}
bool TextAppendFile::IsOpen() const {
  return false;
}
void TextAppendFile::Write(const char *, size_t) {}
int64_t TextAppendFile::Position() const {
  return 0;
}
void TextAppendFile::Flush() {}
void TextAppendFile::Close() {}
LocalTime GetLocalTime() {
  return {};
}
uint64_t MonotonicMs() {
  return 0;
}
void ShowMessageBox(const char *) {}
void SetMessageBoxSink(MessageBoxSink) {}
void SetModuleHooks(ModuleHook, ModuleHook) {}
}  // namespace platform
