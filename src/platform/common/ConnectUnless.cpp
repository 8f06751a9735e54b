// The connect that a stop flag ends, built on the connect in steps of either
// platform.
#include "Platform.h"
#include "PlatformInternal.h"

namespace platform {

bool SocketConnectUnless(SocketHandle s, const Ipv4Endpoint &to, const int32_t *stop) {
  if (stop == nullptr) return SocketConnect(s, to);
  ConnectState state = SocketConnectStart(s, to);
  while (state == ConnectState::Pending) {
    if (__atomic_load_n(stop, __ATOMIC_SEQ_CST) != 0) {
      internal::ConnectInterrupted(s);
      return false;
    }
    state = SocketConnectWait(s, 50);
  }
  return state == ConnectState::Connected;
}

}  // namespace platform
