// A plain AMS/TCP client over asio for the simulator tests: sends frames and
// reads bytes back with generous deadlines.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <vector>

#include "PlcSimulator.h"

namespace plcsim_test {

constexpr int kWaitMs = 20000;  // waits for events; never a pass/fail timing

const plcsim::AmsAddress kDevice = {{10, 1, 2, 3, 1, 1}, 851};
const plcsim::AmsAddress kClient = {{192, 168, 0, 9, 1, 1}, 32905};

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values);

class RawClient {
 public:
  RawClient() : socket_(io_) {}
  bool Connect(uint16_t port);
  bool Send(const std::vector<uint8_t> &bytes);
  // Sends a request from kClient to kDevice.
  bool Request(uint16_t command, uint32_t invokeId, const std::vector<uint8_t> &payload);
  // Reads exactly n bytes; false on a closed connection or after timeoutMs.
  bool ReadExactly(size_t n, std::vector<uint8_t> *out, int timeoutMs = kWaitMs);
  // Reads one whole frame (AMS/TCP length taken from its header).
  bool ReadFrame(plcsim::AmsFrame *frame, std::vector<uint8_t> *raw = nullptr);
  // Reads whatever arrives next (one receive call).
  bool ReadSome(std::vector<uint8_t> *out, int timeoutMs = kWaitMs);
  // True when the peer closed the connection (an end of stream or a reset
  // arrives within the wait); data that arrives first is skipped.
  bool WaitForClose();
  // True when nothing arrives within waitMs.
  bool Silent(int waitMs);
  void Close();

 private:
  template <class Op>
  bool RunFor(Op op, int timeoutMs, std::error_code *ec);

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// A Read request payload and friends.
std::vector<uint8_t> ReadPayload(uint32_t group, uint32_t offset, uint32_t length);
std::vector<uint8_t> WritePayload(uint32_t group, uint32_t offset, const std::vector<uint8_t> &data);
std::vector<uint8_t> ReadWritePayload(uint32_t group, uint32_t offset, uint32_t readLength,
                                      const std::vector<uint8_t> &data);
std::vector<uint8_t> SumReadPayload(const std::vector<plcsim::SumReadEntry> &entries);

int32_t ResultOf(const plcsim::AmsFrame &frame);

}  // namespace plcsim_test
