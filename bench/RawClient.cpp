/*
 * Measures how fast a minimal blocking client can exchange ADS frames with a server on loopback.
 * RunBaseline builds one request frame and the exact size of its answer, connects, then repeats
 * send and receive on the calling thread until the time is up. Between rounds only the invoke id
 * in the frame changes, so building frames costs nothing inside the loop. Each answer must carry
 * that id and a zero result code, or the run ends with an error. Get32 and ReceiveAll are plain
 * helpers that other socket code can use too.
 */
#include "RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "LatencyHistogram.h"
#include "PlcSimulator.h"
#include "ProcessMetrics.h"

namespace bench {

namespace {

constexpr uint16_t kAdsRead = 2;
constexpr uint16_t kAdsWrite = 3;
constexpr uint16_t kAdsReadWrite = 9;
constexpr uint16_t kRequestFlags = 0x0004;
constexpr uint32_t kMemoryGroup = 0x4020;
constexpr size_t kFrameHeader = 38;  // AMS/TCP (6) + AMS (32)
constexpr size_t kInvokeIdAt = 6 + 28;
constexpr int kAnswerTimeoutMs = 5000;
constexpr uint64_t kMaxExchanges = 50000000;

void Put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The tag offsets of `items` requests: they tile the memory area.
uint32_t TagOffset(uint32_t k, uint32_t size) {
  // Offsets wrap at 65536 bytes: with size 2 there are 32768 slots, so item 32768 is back at
  // offset 0. The size must lie between 1 and 65536, or the divisor becomes 0.
  return (k % (65536 / size)) * size;
}

// The request frame for `items` writes of `tagBytes` each (a Write, or a sum
// write of entries then zero data), and the size of its answer.
std::vector<uint8_t> BuildWriteRequest(int items, int tagBytes, size_t *answerBytes) {
  const uint32_t size = static_cast<uint32_t>(tagBytes);
  const uint32_t n = static_cast<uint32_t>(items);
  std::vector<uint8_t> payload;
  uint16_t command = kAdsWrite;
  if (n == 1) {
    Put32(payload, kMemoryGroup);
    Put32(payload, 0);
    Put32(payload, size);
    *answerBytes = kFrameHeader + 4;
  } else {
    command = kAdsReadWrite;
    Put32(payload, plcsim::kSumWriteIndexGroup);
    Put32(payload, n);
    // The answer carries one 4-byte result per write, while the request carries a 12-byte entry
    // plus the data for each. Ten writes of 2 bytes give a read length of 40, a write length of 10
    // * 14 = 140 and an answer of 38 + 8 + 40 = 86 bytes.
    Put32(payload, 4 * n);
    Put32(payload, n * (12 + size));
    for (uint32_t k = 0; k < n; ++k) {
      Put32(payload, kMemoryGroup);
      Put32(payload, TagOffset(k, size));
      Put32(payload, size);
    }
    *answerBytes = kFrameHeader + 8 + 4 * n;
  }
  // Appends the zero data for both forms; it must come after all entries, as a sum write expects.
  payload.resize(payload.size() + n * size, 0);
  return plcsim::BuildAmsFrame({{5, 1, 2, 3, 1, 1}, 851}, {{10, 1, 1, 1, 1, 1}, 32905}, command,
                               kRequestFlags, 0, 1, payload);
}

// The request frame for `items` reads of `tagBytes` each, and the size of its answer.
std::vector<uint8_t> BuildRequest(int items, int tagBytes, size_t *answerBytes) {
  const plcsim::AmsAddress target{{5, 1, 2, 3, 1, 1}, 851};
  const plcsim::AmsAddress source{{10, 1, 1, 1, 1, 1}, 32905};
  std::vector<uint8_t> payload;
  uint16_t command;
  const uint32_t size = static_cast<uint32_t>(tagBytes);
  if (items == 1) {
    command = kAdsRead;
    Put32(payload, kMemoryGroup);
    Put32(payload, 0);
    Put32(payload, size);
    *answerBytes = kFrameHeader + 8 + size;
  } else {
    command = kAdsReadWrite;
    const uint32_t n = static_cast<uint32_t>(items);
    Put32(payload, plcsim::kSumReadIndexGroup);
    Put32(payload, n);
    // Each item returns a 4-byte result and its data. Ten reads of 2 bytes ask for 60 bytes, send
    // 120 bytes of entries and get an answer of 38 + 8 + 60 = 106 bytes.
    Put32(payload, n * (4 + size));
    Put32(payload, n * 12);
    for (uint32_t k = 0; k < n; ++k) {
      Put32(payload, kMemoryGroup);
      Put32(payload, TagOffset(k, size));
      Put32(payload, size);
    }
    *answerBytes = kFrameHeader + 8 + n * (4 + size);
  }
  return plcsim::BuildAmsFrame(target, source, command, kRequestFlags, 0, 1, payload);
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Without this, Nagle's algorithm could hold back small frames and distort the latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

uint32_t Get32(const uint8_t *p) {
  // The casts come before the shifts because a byte promotes to int, where shifting a high byte by
  // 24 would overflow.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool ReceiveAll(int fd, uint8_t *buffer, size_t size, int timeoutMs) {
  while (size > 0) {
    pollfd waitFor{fd, POLLIN, 0};
    if (timeoutMs >= 0 && poll(&waitFor, 1, timeoutMs) <= 0) return false;
    // A result of 0 means the peer closed the connection. On any false return the buffer may be
    // partly filled.
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

BaselineResult RunBaseline(uint16_t routerPort, int itemsPerExchange, int tagBytes, double seconds,
                           bool writes, double pauseSeconds) {
  BaselineResult result;
  result.items = itemsPerExchange < 1 ? 1 : itemsPerExchange;
  size_t answerBytes = 0;
  std::vector<uint8_t> request = writes ? BuildWriteRequest(result.items, tagBytes, &answerBytes)
                                        : BuildRequest(result.items, tagBytes, &answerBytes);
  // The loop waits for exactly this many bytes, so a shorter answer, such as a bare error, ends in
  // the timeout and counts as a failed exchange.
  std::vector<uint8_t> answer(answerBytes);
  const int fd = Connect(routerPort);
  if (fd < 0) {
    result.error = "cannot connect to the simulator";
    return result;
  }
  LatencyHistogram exchangeTimes;
  const double cpu0 = ThreadCpuSeconds();
  const uint64_t start = NowNs();
  const uint64_t end = start + static_cast<uint64_t>(seconds * 1e9);
  uint64_t exchanges = 0;
  uint64_t now = start;
  for (uint32_t invokeId = 1; now < end && exchanges < kMaxExchanges; ++invokeId) {
    if (pauseSeconds > 0) {
      SleepSeconds(pauseSeconds);
      // Restarting the clock after the pause keeps it out of the exchange time. It still counts in
      // the elapsed time, so the rates of a paused run include the pauses.
      now = NowNs();
    }
    std::memcpy(request.data() + kInvokeIdAt, &invokeId, 4);  // little-endian host
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !ReceiveAll(fd, answer.data(), answer.size(), kAnswerTimeoutMs)) {
      result.error = "the exchange failed";
      break;
    }
    if (Get32(answer.data() + kInvokeIdAt) != invokeId || Get32(answer.data() + kFrameHeader) != 0) {
      result.error = "unexpected answer";
      break;
    }
    const uint64_t after = NowNs();
    exchangeTimes.Add(after - now);
    // The end of one exchange is the start of the next, so nothing between them goes untimed.
    // After a failure `now` does not move on to include the failed exchange.
    now = after;
    ++exchanges;
  }
  result.cpuSeconds = ThreadCpuSeconds() - cpu0;
  close(fd);
  const double elapsed = static_cast<double>(now - start) / 1e9;
  result.itemsDone = exchanges * static_cast<uint64_t>(result.items);
  // A run without a single completed exchange is not ok, even when no error text was set.
  result.ok = result.error.empty() && exchanges > 0;
  result.exchangesPerSecond = elapsed > 0 ? static_cast<double>(exchanges) / elapsed : 0;
  result.itemsPerSecond = result.exchangesPerSecond * result.items;
  result.bytesPerValue = static_cast<double>(request.size() + answer.size()) / result.items;
  result.medianExchangeUs = exchangeTimes.QuantileNs(0.5) / 1e3;
  result.p99ExchangeUs = exchangeTimes.QuantileNs(0.99) / 1e3;
  return result;
}

}  // namespace bench
