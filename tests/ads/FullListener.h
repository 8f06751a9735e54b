// A listener on 127.0.0.1 whose accept queue is full: a connect to it gets no
// answer and blocks until its socket is closed. Kept apart from the tests, as
// it needs the OS socket headers.
#pragma once

#include <cstdint>
#include <memory>

namespace adstest {

class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener &) = delete;
  FullListener &operator=(const FullListener &) = delete;
  uint16_t Port() const { return port_; }  // 0 when it could not be set up

 private:
  intptr_t listener_ = -1;
  intptr_t filler_ = -1;
  uint16_t port_ = 0;
};

}  // namespace adstest
