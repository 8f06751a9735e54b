/*
 * Serves a benchmark client on loopback with answers that cost next to nothing to make. Start
 * binds a free port and hands the listener to a background thread. That thread takes one
 * connection at a time and stays with it until the client closes it or a frame cannot be served.
 * Each answer is built from the request's own header, so no state is kept between frames. The
 * destructor sets the stop flag, waits for the thread and then closes the listener.
 */
#include "NullResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "RawClient.h"

namespace bench {

namespace {

constexpr size_t kTcpHeader = 6;
constexpr size_t kAmsHeader = 32;
constexpr uint16_t kAdsRead = 2;
constexpr uint16_t kAdsReadWrite = 9;
constexpr uint32_t kMaxData = 1u << 20;

void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Answers frames on one connection until the peer closes it.
void ServeConnection(int fd) {
  std::vector<uint8_t> request(kTcpHeader + kAmsHeader + kMaxData);
  // Both buffers are sized for the largest accepted frame, so the loop never allocates. The data
  // area past the first 8 bytes is never written and stays zero from here on.
  std::vector<uint8_t> answer(kTcpHeader + kAmsHeader + 8 + kMaxData, 0);
  for (;;) {
    if (!ReceiveAll(fd, request.data(), kTcpHeader + kAmsHeader, -1)) return;
    uint8_t *ams = request.data() + kTcpHeader;
    const uint32_t dataLength = Get32(ams + 20);
    if (dataLength > kMaxData || !ReceiveAll(fd, ams + kAmsHeader, dataLength, -1)) return;
    const uint16_t command = static_cast<uint16_t>(ams[16] | ams[17] << 8);
    // Read and Read/Write carry the read length at byte 8 of their data.
    uint32_t readLength = 0;
    if ((command == kAdsRead || command == kAdsReadWrite) && dataLength >= 12)
      readLength = Get32(ams + kAmsHeader + 8);
    if (readLength > kMaxData) return;
    // A read answer holds a result code, a length and the data; other commands get the result code
    // alone. A read of 2 bytes gives 8 + 2 = 10 data bytes and a frame of 6 + 32 + 10 = 48.
    const uint32_t answerData = command == kAdsRead || command == kAdsReadWrite ? 8 + readLength : 4;
    uint8_t *out = answer.data();
    std::memset(out, 0, kTcpHeader + kAmsHeader + 8);
    Put32(out + 2, static_cast<uint32_t>(kAmsHeader + answerData));
    uint8_t *outAms = out + kTcpHeader;
    std::memcpy(outAms, ams + 8, 8);        // target = the request's source
    std::memcpy(outAms + 8, ams, 8);        // source = the request's target
    std::memcpy(outAms + 16, ams + 16, 2);  // command id
    outAms[18] = 0x05;                      // response flags 0x0005
    Put32(outAms + 20, answerData);
    std::memcpy(outAms + 28, ams + 28, 4);  // invoke id
    if (answerData >= 8) Put32(outAms + kAmsHeader + 4, readLength);
    const size_t total = kTcpHeader + kAmsHeader + answerData;
    if (send(fd, out, total, MSG_NOSIGNAL) != static_cast<ssize_t>(total)) return;
  }
}

}  // namespace

bool NullResponder::Start() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    // Resetting to -1 keeps the destructor from closing the descriptor a second time.
    close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void NullResponder::Serve() {
  while (!stop_) {
    pollfd waitFor{listener_, POLLIN, 0};
    // Rarely awake: the benchmark's idle measurements count this process's CPU.
    if (poll(&waitFor, 1, 1000) <= 0) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ServeConnection(fd);
    close(fd);
  }
}

NullResponder::~NullResponder() {
  stop_ = true;
  // Join before closing, as the thread still polls the listener. It checks the flag only between
  // connections, so clients must have closed theirs.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

}  // namespace bench
