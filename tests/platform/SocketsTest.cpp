// The TCP client sockets against a listener on 127.0.0.1 made by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "LoopbackListener.h"
#include "Platform.h"
#include "TestWait.h"

namespace {

using platform::SocketHandle;

class SocketsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(platform::SocketsStartup()); }
  static void TearDownTestSuite() { platform::SocketsCleanup(); }

  void SetUp() override {
    ASSERT_NE(listener_.Port(), 0);
    client_ = platform::SocketCreateTcp();
    ASSERT_NE(client_, platform::kNoSocket);
  }
  void TearDown() override { platform::SocketClose(client_); }

  void Connect() {
    ASSERT_TRUE(platform::SocketConnect(client_, listener_.Endpoint())) << platform::SocketLastError();
    ASSERT_TRUE(listener_.Accept());
  }

  LoopbackListener listener_;
  SocketHandle client_ = platform::kNoSocket;
};

TEST_F(SocketsTest, RoundTripAndLocalEndpoint) {
  ASSERT_TRUE(platform::SocketConnect(client_, listener_.Endpoint())) << platform::SocketLastError();
  uint16_t peerPort = 0;
  ASSERT_TRUE(listener_.Accept(&peerPort));

  platform::Ipv4Endpoint local{};
  ASSERT_TRUE(platform::SocketLocalEndpoint(client_, &local));
  EXPECT_EQ(local.Address[0], 127);
  EXPECT_EQ(local.Address[3], 1);
  EXPECT_EQ(local.Port, peerPort);

  const char request[] = "request";
  ASSERT_EQ(platform::SocketSend(client_, request, sizeof request), static_cast<int>(sizeof request));
  char seen[sizeof request];
  ASSERT_TRUE(listener_.ReceiveAll(seen, sizeof seen));
  EXPECT_EQ(std::memcmp(seen, request, sizeof request), 0);

  const char response[] = "a longer response";
  ASSERT_TRUE(listener_.Send(response, sizeof response));
  char got[sizeof response];
  int have = 0;
  while (have < static_cast<int>(sizeof got)) {
    int n = platform::SocketRecv(client_, got + have, static_cast<int>(sizeof got) - have);
    ASSERT_GT(n, 0) << platform::SocketLastError();
    have += n;
  }
  EXPECT_EQ(std::memcmp(got, response, sizeof response), 0);
}

TEST_F(SocketsTest, BoundLocalAddressIsUsed) {
  const uint8_t loopback[4] = {127, 0, 0, 1};
  ASSERT_TRUE(platform::SocketBind(client_, loopback, 0)) << platform::SocketLastError();
  Connect();
  platform::Ipv4Endpoint local{};
  ASSERT_TRUE(platform::SocketLocalEndpoint(client_, &local));
  EXPECT_EQ(std::memcmp(local.Address, loopback, 4), 0);
  EXPECT_NE(local.Port, 0);
}

TEST_F(SocketsTest, PeerCloseReceivesZero) {
  Connect();
  listener_.CloseAccepted();
  char byte;
  EXPECT_EQ(platform::SocketRecv(client_, &byte, 1), 0);
}

TEST_F(SocketsTest, SendToClosedPeerFailsWithoutSignal) {
  Connect();
  listener_.CloseAccepted();
  // The first sends may still be accepted; once the peer's reset arrives a
  // send fails. A SIGPIPE would end the test program here.
  char block[4096] = {};
  int result = 0;
  ASSERT_TRUE(WaitUntil([&] {
    result = platform::SocketSend(client_, block, sizeof block);
    return result < 0;
  }));
  int error = platform::SocketLastError();
  EXPECT_TRUE(error == 10054 || error == platform::kErrConnAborted) << error;
}

TEST_F(SocketsTest, ConnectToClosedPortIsRefused) {
  platform::Ipv4Endpoint closed = listener_.Endpoint();
  listener_.CloseListener();
  EXPECT_FALSE(platform::SocketConnect(client_, closed));
  EXPECT_EQ(platform::SocketLastError(), platform::kErrConnRefused);
}

struct BlockedReceive {
  SocketHandle socket;
  std::atomic<int> result{1};
  platform::ManualEvent done;
};

void ReceiveOnce(void *argument) {
  BlockedReceive *receive = static_cast<BlockedReceive *>(argument);
  char byte;
  receive->result = platform::SocketRecv(receive->socket, &byte, 1);
  receive->done.Set();
}

TEST_F(SocketsTest, ShutdownWakesReceiveInAnotherThread) {
  Connect();
  static BlockedReceive receive;  // outlives the thread's Set
  receive.socket = client_;
  receive.result = 1;
  receive.done.Reset();
  ASSERT_TRUE(platform::StartThread(ReceiveOnce, &receive));
  // Give the thread time to block in the receive; the outcome does not depend
  // on it, since a receive after the shutdown returns at once as well.
  platform::SleepMs(100);
  EXPECT_FALSE(receive.done.Wait(0));  // the peer is silent and still open
  platform::SocketShutdownBoth(client_);
  ASSERT_TRUE(receive.done.Wait(kGenerousWaitMs));
  EXPECT_LE(receive.result.load(), 0);
}

struct BlockedConnect {
  SocketHandle socket;
  platform::Ipv4Endpoint to;
  std::atomic<bool> connected{true};
  platform::ManualEvent done;
  int32_t stop = 0;  // for SocketConnectUnless
  int error = 0;
};

void ConnectOnce(void *argument) {
  BlockedConnect *c = static_cast<BlockedConnect *>(argument);
  c->connected = platform::SocketConnect(c->socket, c->to);
  c->done.Set();
}

void ConnectUnlessStopped(void *argument) {
  BlockedConnect *c = static_cast<BlockedConnect *>(argument);
  c->connected = platform::SocketConnectUnless(c->socket, c->to, &c->stop);
  c->error = platform::SocketLastError();
  c->done.Set();
}

TEST(SocketShutdown, EndsAConnectBlockedInAnotherThread) {
  ASSERT_TRUE(platform::SocketsStartup());
  // A listener whose accept queue is full drops further connection requests,
  // so a connect to it blocks until it is shut down.
  LoopbackListener full(0);
  SocketHandle first = platform::SocketCreateTcp();
  ASSERT_TRUE(platform::SocketConnect(first, full.Endpoint()));

  static BlockedConnect blocked;  // outlives the thread's Set
  blocked.socket = platform::SocketCreateTcp();
  blocked.to = full.Endpoint();
  blocked.connected = true;
  blocked.done.Reset();
  ASSERT_TRUE(platform::StartThread(ConnectOnce, &blocked));
  // Shut down until the connect has returned: a shutdown that comes before
  // the connect has started does not stop it.
  EXPECT_TRUE(WaitUntil([] {
    platform::SocketShutdownBoth(blocked.socket);
    return blocked.done.Wait(50);
  }));
  EXPECT_FALSE(blocked.connected.load());
  platform::SocketClose(blocked.socket);
  platform::SocketClose(first);
  platform::SocketsCleanup();
}

// The stop flag ends a connect that no shutdown can reach: set before the
// connect starts, or while it waits for a listener that never answers.
TEST(SocketConnectUnless, EndsOnceTheStopFlagIsSet) {
  ASSERT_TRUE(platform::SocketsStartup());
  LoopbackListener full(0);
  SocketHandle first = platform::SocketCreateTcp();
  ASSERT_TRUE(platform::SocketConnect(first, full.Endpoint()));
  for (int32_t stopBefore : {1, 0}) {
    SCOPED_TRACE(stopBefore);
    static BlockedConnect blocked;  // outlives the thread's Set
    blocked.socket = platform::SocketCreateTcp();
    blocked.to = full.Endpoint();
    blocked.connected = true;
    blocked.done.Reset();
    __atomic_store_n(&blocked.stop, stopBefore, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(platform::StartThread(ConnectUnlessStopped, &blocked));
    if (stopBefore == 0) {
      platform::SleepMs(100);
      EXPECT_FALSE(blocked.done.Wait(0));  // the listener never answers
      __atomic_store_n(&blocked.stop, 1, __ATOMIC_SEQ_CST);
    }
    ASSERT_TRUE(blocked.done.Wait(kGenerousWaitMs));
    EXPECT_FALSE(blocked.connected.load());
    EXPECT_EQ(blocked.error, 10004);
    platform::SocketClose(blocked.socket);
  }
  platform::SocketClose(first);
  platform::SocketsCleanup();
}

TEST(SocketConnectUnless, ConnectsLikeSocketConnect) {
  ASSERT_TRUE(platform::SocketsStartup());
  LoopbackListener listener;
  SocketHandle s = platform::SocketCreateTcp();
  const int32_t stop = 0;
  EXPECT_TRUE(platform::SocketConnectUnless(s, listener.Endpoint(), &stop)) << platform::SocketLastError();
  EXPECT_EQ(platform::SocketSend(s, "x", 1), 1);
  platform::SocketClose(s);
  listener.CloseListener();
  s = platform::SocketCreateTcp();
  EXPECT_FALSE(platform::SocketConnectUnless(s, listener.Endpoint(), &stop));
  EXPECT_EQ(platform::SocketLastError(), platform::kErrConnRefused);
  platform::SocketClose(s);
  platform::SocketsCleanup();
}

// A connect in steps: pending while a listener never answers, for as long as
// the caller waits; connected and blocking again once a listener answers;
// failed with the error when it refuses.
TEST(SocketConnectSteps, PendingConnectedOrFailed) {
  ASSERT_TRUE(platform::SocketsStartup());
  LoopbackListener full(0);
  SocketHandle first = platform::SocketCreateTcp();
  ASSERT_TRUE(platform::SocketConnect(first, full.Endpoint()));
  SocketHandle s = platform::SocketCreateTcp();
  ASSERT_EQ(platform::SocketConnectStart(s, full.Endpoint()), platform::ConnectState::Pending);
  EXPECT_EQ(platform::SocketConnectWait(s, 200), platform::ConnectState::Pending);
  EXPECT_EQ(platform::SocketConnectWait(s, 0), platform::ConnectState::Pending);
  platform::SocketClose(s);

  LoopbackListener listener;
  s = platform::SocketCreateTcp();
  platform::ConnectState state = platform::SocketConnectStart(s, listener.Endpoint());
  for (int i = 0; i < 100 && state == platform::ConnectState::Pending; ++i)
    state = platform::SocketConnectWait(s, 100);
  ASSERT_EQ(state, platform::ConnectState::Connected) << platform::SocketLastError();
  ASSERT_TRUE(listener.Accept());
  // The connection carries data.
  ASSERT_TRUE(listener.Send("y", 1));
  char byte = 0;
  EXPECT_EQ(platform::SocketRecv(s, &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  platform::SocketClose(s);

  listener.CloseListener();
  s = platform::SocketCreateTcp();
  state = platform::SocketConnectStart(s, listener.Endpoint());
  for (int i = 0; i < 100 && state == platform::ConnectState::Pending; ++i)
    state = platform::SocketConnectWait(s, 100);
  EXPECT_EQ(state, platform::ConnectState::Failed);
  EXPECT_EQ(platform::SocketLastError(), platform::kErrConnRefused);
  platform::SocketClose(s);
  platform::SocketClose(first);
  platform::SocketsCleanup();
}

TEST(SocketErrors, CallOnNoSocketIsNotASocket) {
  ASSERT_TRUE(platform::SocketsStartup());
  char byte = 0;
  EXPECT_EQ(platform::SocketSend(platform::kNoSocket, &byte, 1), -1);
  EXPECT_EQ(platform::SocketLastError(), 10038);
  platform::SocketsCleanup();
}

TEST(ResolveHostIpv4, LocalhostAndDottedText) {
  ASSERT_TRUE(platform::SocketsStartup());
  uint8_t address[4] = {};
  ASSERT_TRUE(platform::ResolveHostIpv4("localhost", address));
  EXPECT_EQ(address[0], 127);

  ASSERT_TRUE(platform::ResolveHostIpv4("10.1.2.3", address));
  const uint8_t expected[4] = {10, 1, 2, 3};
  EXPECT_EQ(std::memcmp(address, expected, 4), 0);

  EXPECT_FALSE(platform::ResolveHostIpv4("", address));
  EXPECT_FALSE(platform::ResolveHostIpv4(nullptr, address));
  platform::SocketsCleanup();
}

}  // namespace
