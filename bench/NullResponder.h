// The null responder: a peer on loopback that answers every ADS Read and
// Read/Write at once with a zero-filled answer of the requested length,
// without looking at what is asked. A raw client against it shows what the
// loopback and the client alone can reach, beside the simulator's baseline.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace bench {

class NullResponder {
 public:
  NullResponder() = default;
  ~NullResponder();
  NullResponder(const NullResponder &) = delete;
  NullResponder &operator=(const NullResponder &) = delete;

  bool Start();  // listens on an ephemeral loopback port
  uint16_t Port() const { return port_; }

 private:
  void Serve();

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
