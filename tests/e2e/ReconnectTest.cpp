// Reaching the router: a second router address used when the first refuses,
// and the quicker reconnect of ReconnectDelay with its doubling, against the
// default that waits WatchTime (30 s here) after a lost connection.
#include "E2eFixture.h"

#ifdef __linux__
#include <dirent.h>
#include <sys/prctl.h>

#include <fstream>
#include <set>
#endif

namespace e2e {
namespace {

constexpr int kFailedConnAttempts = 9;
constexpr int kOkConnAttempts = 8;
constexpr const char *kRefused = "ADSThread: Failed to connect, WSAError: 10061";

class Reconnect : public DriverTest {
 protected:
  std::string Address(const plcsim::PlcSimulator &s) const { return "127.0.0.1:" + std::to_string(s.Port()); }
  // Ends the connection and keeps the router refusing new ones.
  void LoseTheRouter() {
    ASSERT_TRUE(sim().WaitForConnections(1, testsupport::kWaitMs));
    sim().RefuseConnections(true);
    sim().DropConnections();
  }
  // Reads queued once the driver has noticed the loss are answered with 23
  // ("ConnectionFailed"); one that still went to the wire fails with 32.
  void ExpectConnectionFailedAnswer(int16_t unit) {
    int32_t error = 0;
    for (int tries = 0; tries < 200 && error != 23; ++tries) {
      auto read = Queue({kRead, 8, 0, 8, 2}, unit);
      Session().Call(read->Dcb());
      ASSERT_TRUE(Done(*read));
      error = (*read)->DriverError;
      if (error != 23) SleepMs(50);
    }
    EXPECT_EQ(error, 23);
  }
};

TEST_F(Reconnect, SecondRouterAddressIsUsedWhenTheFirstRefuses) {
  plcsim::SimulatorConfig config;
  config.TcpPort = 0;
  plcsim::PlcSimulator refusing(config);
  ASSERT_TRUE(refusing.Start());
  refusing.RefuseConnections(true);
  OpenPort({}, Address(refusing) + ", " + Address(sim()));
  const int16_t unit = OpenUnit();
  sim().WriteMemory(kMemory, 0, {7, 8});
  auto read = Queue({kRead, 8, 0, 8, 2}, unit);
  Session().Call(read->Dcb());
  ASSERT_TRUE(Done(*read));
  EXPECT_EQ(+(*read)->DriverError, 0);
  EXPECT_EQ(Statistic(kOkConnAttempts), 1u);
  EXPECT_EQ(Statistic(kFailedConnAttempts), 0u) << "the attempt succeeded";
  EXPECT_EQ(refusing.ConnectionCount(), 0);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("ADSThread: Resolved address '" + Address(refusing) + "'"), std::string::npos);
  EXPECT_NE(trace.find(kRefused), std::string::npos) << "why the first address failed";
  EXPECT_NE(trace.find("ADSThread: Using router address '" + Address(sim()) + "' (2 of 2)"),
            std::string::npos);
}

TEST_F(Reconnect, ReconnectDelayComesFirstAndDoublesAfterEveryFailedAttempt) {
  PortOptions options;
  options.reconnectDelay = 100;
  OpenPort(options);
  const int16_t unit = OpenUnit();
  const size_t mark = TraceText().size();
  LoseTheRouter();
  // With WatchTime 30 s four failed attempts would take two minutes.
  ASSERT_TRUE(Eventually([&] { return Statistic(kFailedConnAttempts) >= 4; }));
  ExpectConnectionFailedAnswer(unit);
  sim().RefuseConnections(false);
  ASSERT_TRUE(Eventually([&] { return Statistic(kOkConnAttempts) >= 2; }));
  EXPECT_TRUE(Eventually([&] { return sim().ConnectionCount() >= 2; }));
  // The pauses between the failed attempts: at least 200, 400 and 800 ms (the
  // trace stamps are taken after each connect failed, and the next pause only
  // starts after that).
  const std::vector<int64_t> failures = testsupport::TraceLineTimes(TraceText().substr(mark), kRefused);
  ASSERT_GE(failures.size(), 4u);
  for (size_t k = 1; k < 4; ++k) EXPECT_GE(failures[k] - failures[k - 1], (100 << k) - 2) << k;
}

TEST_F(Reconnect, WithoutReconnectDelayTheNextAttemptWaitsWatchTime) {
  OpenPort();
  const int16_t unit = OpenUnit();
  LoseTheRouter();
  ExpectConnectionFailedAnswer(unit);
  SleepMs(1500);  // far below WatchTime; a slow machine only waits longer
  EXPECT_EQ(Statistic(kFailedConnAttempts), 0u);
  EXPECT_EQ(Statistic(kOkConnAttempts), 1u);
  EXPECT_EQ(sim().ConnectionCount(), 1);
}

#ifdef __linux__
// The threads of this process whose name is `name`.
std::set<std::string> ThreadsNamed(const std::string &name) {
  std::set<std::string> found;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (const dirent *entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found.insert(entry->d_name);
  }
  closedir(tasks);
  return found;
}
#endif

// A thread created while the host unloads the library could not start in
// time on Windows (the unload holds the loader lock), so no driver thread may
// start one: a reconnect hands the new connection to the port's receive
// thread instead of creating a thread. Seen from outside, natively: a new
// thread takes the name of the thread that creates it, so the threads named
// as the opening host thread are the port's, and their set must not change.
TEST_F(Reconnect, AReconnectStartsNoThread) {
#ifndef __linux__
  GTEST_SKIP() << "thread names are read from /proc";
#else
  char hostName[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, hostName), 0);
  ASSERT_EQ(prctl(PR_SET_NAME, "orv-opener"), 0);
  PortOptions options;
  options.reconnectDelay = 50;
  OpenPort(options);
  const int16_t unit = OpenUnit();
  prctl(PR_SET_NAME, hostName);
  auto first = Queue({kRead, 8, 0, 8, 2}, unit);
  Session().Call(first->Dcb());
  ASSERT_TRUE(Done(*first));
  ASSERT_EQ(+(*first)->DriverError, 0);
  const std::set<std::string> before = ThreadsNamed("orv-opener");
  EXPECT_FALSE(before.empty()) << "the port's threads carry the opener's name";
  for (uint32_t connections = 2; connections <= 4; ++connections) {
    sim().DropConnections();
    ASSERT_TRUE(Eventually([&] { return Statistic(kOkConnAttempts) >= connections; })) << connections;
  }
  ASSERT_TRUE(Eventually([&] { return sim().ConnectionCount() >= 4; }));
  auto last = Queue({kRead, 8, 0, 8, 2}, unit);
  for (int tries = 0; tries < 100; ++tries) {
    Session().Call(last->Dcb());
    ASSERT_TRUE(Done(*last));
    if ((*last)->DriverError == 0) break;
    SleepMs(50);
    last = Queue({kRead, 8, 0, 8, 2}, unit);
  }
  EXPECT_EQ(+(*last)->DriverError, 0) << "the last connection serves reads";
  EXPECT_EQ(ThreadsNamed("orv-opener"), before) << "a reconnect started a thread";
#endif
}

}  // namespace
}  // namespace e2e
