/*
 * Sends AMS frames over a blocking socket and reads the replies with a deadline. Each timed read
 * goes through RunFor, which starts one asynchronous operation and drives the io_context on the
 * calling thread until it completes or time runs out. ReadFrame builds on ReadExactly, and Silent
 * on ReadSome. The free functions build request payloads from little-endian words. One client
 * handles one operation at a time, since its reads share one socket and one io_context.
 */
#include "RawClient.h"

#include <cstring>

namespace plcsim_test {

// Shifting gives little-endian bytes on any host: 1794 is 0x0702 and becomes 02 07 00 00.
std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

template <class Op>
bool RawClient::RunFor(Op op, int timeoutMs, std::error_code *ec) {
  bool done = false;
  op([&](std::error_code e, size_t) {
    *ec = e;
    done = true;
  });
  // A context that has run out of work stays stopped, and without a restart the next run would
  // return at once.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(timeoutMs));
  // Taken before the cancel, because the cancelled handler sets done as well.
  const bool finished = done;
  if (!finished) {
    std::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    // Runs the cancelled handler to its end. It writes to ec, done and the caller's buffer, which
    // may be gone once this returns.
    io_.run();
  }
  return finished;
}

bool RawClient::Connect(uint16_t port) {
  std::error_code ec;
  socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

bool RawClient::Send(const std::vector<uint8_t> &bytes) {
  std::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

bool RawClient::Request(uint16_t command, uint32_t invokeId, const std::vector<uint8_t> &payload) {
  return Send(plcsim::BuildAmsFrame(kDevice, kClient, command, 0x0004, 0, invokeId, payload));
}

bool RawClient::ReadExactly(size_t n, std::vector<uint8_t> *out, int timeoutMs) {
  out->assign(n, 0);
  std::error_code ec;
  bool done =
      RunFor([&](auto handler) { asio::async_read(socket_, asio::buffer(*out), handler); }, timeoutMs, &ec);
  return done && !ec;
}

bool RawClient::ReadSome(std::vector<uint8_t> *out, int timeoutMs) {
  out->assign(65536, 0);
  size_t got = 0;
  std::error_code ec;
  bool done = RunFor(
      [&](auto handler) {
        // RunFor's handler ignores the byte count, so it is caught here first.
        socket_.async_read_some(asio::buffer(*out), [&got, handler](std::error_code e, size_t n) {
          got = n;
          handler(e, n);
        });
      },
      timeoutMs, &ec);
  // After a timeout got is 0 and the buffer ends up empty, which Silent relies on.
  out->resize(got);
  return done && !ec;
}

bool RawClient::ReadFrame(plcsim::AmsFrame *frame, std::vector<uint8_t> *raw) {
  std::vector<uint8_t> header, rest;
  if (!ReadExactly(6, &header)) return false;
  uint32_t length;
  std::memcpy(&length, header.data() + 2, 4);  // little-endian host in both builds
  // The length leaves out the 6 bytes already read: 42 here means a frame of 48.
  if (!ReadExactly(length, &rest)) return false;
  header.insert(header.end(), rest.begin(), rest.end());
  if (raw) *raw = header;
  return plcsim::ParseAmsFrame(header, frame);
}

bool RawClient::WaitForClose() {
  std::vector<uint8_t> data;
  for (;;) {
    std::error_code ec;
    data.assign(4096, 0);
    bool done =
        RunFor([&](auto handler) { socket_.async_read_some(asio::buffer(data), handler); }, kWaitMs, &ec);
    if (!done) return false;
    if (ec) return true;  // end of stream or reset
  }
}

bool RawClient::Silent(int waitMs) {
  std::vector<uint8_t> data;
  return !ReadSome(&data, waitMs) && data.empty();
}

void RawClient::Close() {
  std::error_code ignored;
  socket_.close(ignored);
}

std::vector<uint8_t> ReadPayload(uint32_t group, uint32_t offset, uint32_t length) {
  return U32s({group, offset, length});
}

std::vector<uint8_t> WritePayload(uint32_t group, uint32_t offset, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> p = U32s({group, offset, static_cast<uint32_t>(data.size())});
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

std::vector<uint8_t> ReadWritePayload(uint32_t group, uint32_t offset, uint32_t readLength,
                                      const std::vector<uint8_t> &data) {
  std::vector<uint8_t> p = U32s({group, offset, readLength, static_cast<uint32_t>(data.size())});
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

std::vector<uint8_t> SumReadPayload(const std::vector<plcsim::SumReadEntry> &entries) {
  std::vector<uint8_t> list;
  uint32_t readLength = 0;
  for (const auto &e : entries) {
    const std::vector<uint8_t> entry = U32s({e.IndexGroup, e.IndexOffset, e.Length});
    list.insert(list.end(), entry.begin(), entry.end());
    // Each item returns a 4-byte result and its data, so lengths 2, 3 and 4 give 12 + 9 = 21. The
    // item count travels in the index offset.
    readLength += 4 + e.Length;
  }
  return ReadWritePayload(plcsim::kSumReadIndexGroup, static_cast<uint32_t>(entries.size()), readLength,
                          list);
}

int32_t ResultOf(const plcsim::AmsFrame &frame) {
  // A payload too short for a result gives -1, so it cannot pass for success, which is 0.
  if (frame.Payload.size() < 4) return -1;
  int32_t v;
  std::memcpy(&v, frame.Payload.data(), 4);
  return v;
}

}  // namespace plcsim_test
