// Device notifications through Driver against the simulator: reads answered
// from the samples the device pushes, with the same answers as reads from the
// wire; what sends a range's reads back to the wire (a write, a reconnect, a
// refused add, a handle the device gives up, an idle range, broken samples);
// the limit; a close with live notifications; and a port without the option
// whose frames are those of a port that never heard of it.
#include <atomic>
#include <cstring>

#include "E2eFixture.h"

namespace e2e {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kAdsAddNotification = 6;
constexpr uint16_t kAdsDelNotification = 7;
constexpr int kStatOkConnAttempts = 8;
constexpr int kStatNotificationReads = 11;
constexpr int kStatNotifiedTags = 12;

// A host whose completion function queues the same record again (up to
// kRequeues times) and, on its first answer, cancels another record queued
// behind it, while the connection thread answers both from samples.
constexpr int kRequeues = 20;
std::atomic<int> requeueCount{0};
std::atomic<DCB *> cancelTarget{nullptr};

extern "C" int32_t ORV_CDECL RequeueingCompletion(DCB *dcb) {
  testsupport::TrackCompletion(dcb);
  if (DCB *other = cancelTarget.exchange(nullptr)) {
    __atomic_store_n(&other->Cmd, 7, __ATOMIC_RELAXED);
    DriverEntry()(other);
  }
  if (requeueCount.fetch_add(1) < kRequeues) DriverEntry()(dcb);
  return 0;
}

// A 2-byte word of the memory area at byte 2 * address.
Tag Word(int32_t address) {
  return Tag{kRead, 8, address, 16, 1};
}

PortOptions WithNotifications() {
  PortOptions o;
  o.useNotifications = 1;
  o.notificationCycle = 10;
  return o;
}

struct Answer {
  int32_t error;
  Bytes data;
};

class Notifications : public DriverTest {
 protected:
  void Open(const PortOptions &options = WithNotifications()) {
    OpenPort(options);
    unit_ = OpenUnit();
  }
  // One read through Driver, waited for; every DCB goes back once.
  Answer Poll(const Tag &tag, int16_t dataLength = 1024, size_t bytes = 2) {
    auto r = Queue(tag, unit_, dataLength);
    Session().Call(r->Dcb());
    EXPECT_TRUE(Done(*r));
    EXPECT_EQ(testsupport::CompletionTracker::Count(r->Dcb()), 1);
    return Answer{r->DriverError(), Bytes(r->Data(), r->Data() + bytes)};
  }
  // Polls the tag until it answers `expected` (true), or the wait ends.
  bool PollUntil(const Tag &tag, const Bytes &expected) {
    return Eventually([&] {
      const Answer a = Poll(tag);
      if (a.error == 0 && a.data == expected) return true;
      SleepMs(5);
      return false;
    });
  }
  // Polls the tag until a read of it is answered from a sample (its first
  // sample has arrived).
  bool PollUntilServed(const Tag &tag) {
    return Eventually([&] {
      const uint32_t before = Statistic(kStatNotificationReads);
      Poll(tag);
      if (Statistic(kStatNotificationReads) > before) return true;
      SleepMs(5);
      return false;
    });
  }
  // Polls the tags until the device holds n notifications.
  bool PollUntilLive(const std::vector<Tag> &tags, int n) {
    return Eventually([&] {
      for (const Tag &t : tags) Poll(t);
      return sim().ActiveNotifications() == n;
    });
  }
  // Requests of one command since `mark`; for reads, those whose bytes
  // (memory area) include byte `offset`, sum reads included.
  size_t Count(size_t mark, uint16_t command) const {
    size_t n = 0;
    for (const auto &r : Since(mark)) n += r.CommandId == command ? 1 : 0;
    return n;
  }
  size_t WireReadsOf(size_t mark, uint32_t offset) const {
    size_t n = 0;
    for (const auto &r : Since(mark)) {
      if (r.CommandId == kAdsRead && r.IndexGroup == kMemory && r.IndexOffset <= offset &&
          offset < r.IndexOffset + r.ReadLength) {
        ++n;
      }
      if (r.CommandId == kAdsReadWrite && r.IndexGroup == kSumRead) {
        for (const auto &e : r.SumEntries) {
          n +=
              e.IndexGroup == kMemory && e.IndexOffset <= offset && offset < e.IndexOffset + e.Length ? 1 : 0;
        }
      }
    }
    return n;
  }
  uint32_t FirstHandle() const {
    const auto held = sim().Notifications();
    return held.empty() ? 0 : held.front().Handle;
  }
  int16_t unit_ = 0;
};

TEST_F(Notifications, ChangeInTheDeviceReachesThePollsWithoutWireReads) {
  Open();
  sim().WriteMemory(kMemory, 20, {1, 2});
  EXPECT_EQ(Poll(Word(10)).data, (Bytes{1, 2}));
  ASSERT_TRUE(PollUntilLive({Word(10)}, 1));
  const auto held = sim().Notifications();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].IndexGroup, kMemory);
  EXPECT_EQ(held[0].IndexOffset, 20u);
  EXPECT_EQ(held[0].Length, 2u);
  EXPECT_EQ(held[0].Mode, 4u);  // on change
  EXPECT_EQ(held[0].CycleTimeMs, 10u);
  EXPECT_EQ(held[0].MaxDelayMs, 0u);
  ASSERT_TRUE(PollUntilServed(Word(10)));
  const size_t mark = sim().RequestCount();
  const uint32_t servedBefore = Statistic(kStatNotificationReads);
  for (uint8_t v = 3; v < 8; ++v) {
    sim().WriteMemory(kMemory, 20, {v, 0x55});
    EXPECT_TRUE(PollUntil(Word(10), {v, 0x55})) << int{v};
  }
  EXPECT_EQ(WireReadsOf(mark, 20), 0u) << "every answer came from a sample";
  EXPECT_GT(Statistic(kStatNotificationReads), servedBefore);
  EXPECT_EQ(Statistic(kStatNotifiedTags), 1u);
}

// More reads queued at once than one pass answers from samples: the passes
// answer them all from samples, none goes to the wire.
TEST_F(Notifications, ManyReadsQueuedAtOnceAreAllAnsweredFromSamples) {
  plcsim::SimulatorConfig config;
  config.TcpPort = 0;
  config.MaxNotifications = 4000;
  simulator_ = std::make_unique<plcsim::PlcSimulator>(config);
  ASSERT_TRUE(sim().Start());
  PortOptions o = WithNotifications();
  o.maxNotifications = 2000;
  Open(o);
  constexpr int kTags = 1500;
  const auto round = [&] {
    std::vector<std::unique_ptr<Request>> reads;
    for (int i = 0; i < kTags; ++i) {
      reads.push_back(Queue(Word(i), unit_));
      Session().Call(reads.back()->Dcb());
    }
    for (auto &r : reads) {
      EXPECT_TRUE(Done(*r));
      EXPECT_EQ(testsupport::CompletionTracker::Count(r->Dcb()), 1);
      EXPECT_EQ(r->DriverError(), 0);
    }
  };
  ASSERT_TRUE(Eventually([&] {
    const uint32_t before = Statistic(kStatNotificationReads);
    round();
    return Statistic(kStatNotificationReads) - before == kTags;
  }));
  const size_t mark = sim().RequestCount();
  round();
  EXPECT_EQ(Count(mark, kAdsRead) + Count(mark, kAdsReadWrite), 0u);
}

TEST_F(Notifications, CompletionsThatQueueAgainAndCancelWhileSamplesAnswer) {
  Open();
  const std::vector<Tag> tags = {Word(0), Word(1), Word(2)};
  ASSERT_TRUE(PollUntilLive(tags, 3));
  for (const Tag &t : tags) ASSERT_TRUE(PollUntilServed(t));
  auto first = Queue(tags[0], unit_);
  auto second = Queue(tags[1], unit_);
  auto third = Queue(tags[2], unit_);
  (*first)->Completion = &RequeueingCompletion;
  requeueCount = 0;
  cancelTarget = second->Dcb();
  const size_t mark = sim().RequestCount();
  for (Request *r : {first.get(), second.get(), third.get()}) Session().Call(r->Dcb());
  ASSERT_TRUE(Eventually([&] {
    return testsupport::CompletionTracker::Count(first->Dcb()) == kRequeues + 1 && first->Busy() == 0;
  }));
  ASSERT_TRUE(Eventually([&] { return second->Busy() == 0 && third->Busy() == 0; }));
  SleepMs(100);  // nothing more may come
  EXPECT_EQ(testsupport::CompletionTracker::Count(first->Dcb()), kRequeues + 1);
  EXPECT_EQ(first->DriverError(), 0);
  EXPECT_EQ(testsupport::CompletionTracker::Count(second->Dcb()), 0);
  EXPECT_EQ(second->HostStatus(), kCancelled);
  EXPECT_EQ(testsupport::CompletionTracker::Count(third->Dcb()), 1);
  EXPECT_EQ(WireReadsOf(mark, 0) + WireReadsOf(mark, 2) + WireReadsOf(mark, 4), 0u);
}

// Bits, texts, a short data area: a read answered from a sample is the read
// from the wire, byte for byte, DriverError included.
TEST_F(Notifications, AnswerFromASampleIsTheAnswerFromTheWire) {
  Open();
  sim().WriteMemory(kMemory, 0, {0xA5, 0x5A, 0x0F});
  sim().WriteMemory(kMemory, 100, {'H', 'i', 0, 'x', 'y', 'z', 0, 0});
  struct Case {
    Tag tag;
    int16_t dataLength;
  } cases[] = {
      {{kRead, 8, 13, 1, 1}, 1024},   // bit 5 of byte 1
      {{kRead, 8, 3, 4, 3}, 1024},    // 12 bits from bit 12
      {{kRead, 9, 100, 8, 8}, 1024},  // text
      {{kRead, 8, 0, 8, 3}, 2},       // three bytes into a 2-byte area
  };
  std::vector<Answer> wire;
  for (const Case &c : cases) {
    wire.push_back(Poll(c.tag, c.dataLength, 16));
    ASSERT_EQ(wire.back().error, 0);
  }
  ASSERT_TRUE(PollUntilLive({cases[0].tag, cases[1].tag, cases[2].tag, cases[3].tag}, 4));
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    // Once the sample is in, the answer comes without a request on the wire.
    EXPECT_TRUE(Eventually([&] {
      sim().ClearRequests();
      const Answer served = Poll(cases[k].tag, cases[k].dataLength, 16);
      return sim().RequestCount() == 0 && served.error == wire[k].error && served.data == wire[k].data;
    }));
  }
}

TEST_F(Notifications, AfterAReconnectNoReadIsAnsweredFromAnEarlierSample) {
  PortOptions o = WithNotifications();
  o.reconnectDelay = 100;
  Open(o);
  sim().WriteMemory(kMemory, 20, {1, 1});
  ASSERT_TRUE(PollUntilLive({Word(10)}, 1));
  ASSERT_TRUE(PollUntilServed(Word(10)));
  // The device goes silent and its value changes: only the wire can tell.
  sim().MuteNotifications(true);
  sim().WriteMemory(kMemory, 20, {2, 2});
  sim().DropConnections();
  bool reconnected = false;
  ASSERT_TRUE(Eventually([&] {
    const bool after = Statistic(kStatOkConnAttempts) >= 2;
    const Answer a = Poll(Word(10));
    if (after && a.error == 0) {
      EXPECT_EQ(a.data, (Bytes{2, 2})) << "answered from a sample of the earlier connection";
      reconnected = true;
      return true;
    }
    SleepMs(10);
    return false;
  }));
  EXPECT_TRUE(reconnected);
}

TEST_F(Notifications, ReadAfterAWriteReturnsTheWrittenValue) {
  Open();
  sim().WriteMemory(kMemory, 20, {1, 1});
  ASSERT_TRUE(PollUntilLive({Word(10)}, 1));
  ASSERT_TRUE(PollUntilServed(Word(10)));
  // Without a new sample only the wire knows the written value.
  sim().MuteNotifications(true);
  for (uint8_t v = 2; v < 6; ++v) {
    auto write = Queue({kWrite, 8, 10, 16, 1}, unit_);
    write->Data()[0] = v;
    write->Data()[1] = static_cast<uint8_t>(v + 1);
    Session().Call(write->Dcb());
    ASSERT_TRUE(Done(*write));
    ASSERT_EQ(write->DriverError(), 0);
    const Answer a = Poll(Word(10));
    EXPECT_EQ(a.data, (Bytes{v, static_cast<uint8_t>(v + 1)}));
  }
  // A write to one byte of the word counts too.
  auto byteWrite = Queue({kWrite, 8, 21, 8, 1}, unit_);
  byteWrite->Data()[0] = 0x77;
  Session().Call(byteWrite->Dcb());
  ASSERT_TRUE(Done(*byteWrite));
  EXPECT_EQ(Poll(Word(10)).data, (Bytes{5, 0x77}));
}

TEST_F(Notifications, LimitKeepsTheRestOnTheWire) {
  PortOptions o = WithNotifications();
  o.maxNotifications = 3;
  Open(o);
  std::vector<Tag> tags;
  for (int i = 0; i < 6; ++i) {
    tags.push_back(Word(i));
    sim().WriteMemory(kMemory, static_cast<uint32_t>(2 * i), {static_cast<uint8_t>(i), 0});
  }
  ASSERT_TRUE(PollUntilLive(tags, 3));
  for (int round = 0; round < 5; ++round) {
    for (const Tag &t : tags) EXPECT_EQ(Poll(t).error, 0);
  }
  EXPECT_EQ(sim().ActiveNotifications(), 3);
  for (int i = 0; i < 6; ++i) {
    sim().WriteMemory(kMemory, static_cast<uint32_t>(2 * i), {static_cast<uint8_t>(i + 100), 1});
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(PollUntil(tags[i], {static_cast<uint8_t>(i + 100), 1})) << i;
  }
}

TEST_F(Notifications, RefusedAddIsNotTriedAgainBeforeTheNextConnect) {
  PortOptions o = WithNotifications();
  o.reconnectDelay = 100;
  Open(o);
  sim().RefuseNotifications(kMemory, 40, 41, 1812);
  sim().WriteMemory(kMemory, 40, {4, 4});
  const size_t mark = sim().RequestCount();
  ASSERT_TRUE(PollUntilLive({Word(20), Word(10)}, 1));  // the word at 20 is added
  for (int round = 0; round < 10; ++round) {
    const Answer a = Poll(Word(20));
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.data, (Bytes{4, 4}));
  }
  size_t addsOf40 = 0;
  for (const auto &r : Since(mark))
    addsOf40 += r.CommandId == kAdsAddNotification && r.IndexOffset == 40 ? 1 : 0;
  EXPECT_EQ(addsOf40, 1u);
  EXPECT_GE(WireReadsOf(mark, 40), 11u);
  EXPECT_NE(TraceText().find("Notifications: add refused, Grp:16416, Offs:40, Size:2"), std::string::npos);
  // A new connection tries again.
  const size_t before = sim().RequestCount();
  sim().DropConnections();
  ASSERT_TRUE(Eventually([&] {
    Poll(Word(20));
    return Count(before, kAdsAddNotification) >= 1;
  }));
}

TEST_F(Notifications, LimitOfTheDeviceIsARefusal) {
  plcsim::SimulatorConfig config;
  config.TcpPort = 0;
  config.MaxNotifications = 2;
  simulator_ = std::make_unique<plcsim::PlcSimulator>(config);
  ASSERT_TRUE(sim().Start());
  Open();
  const std::vector<Tag> tags = {Word(0), Word(1), Word(2), Word(3)};
  ASSERT_TRUE(PollUntilLive(tags, 2));
  // Every range is tried once: two are added, two refused.
  ASSERT_TRUE(Eventually([&] {
    for (const Tag &t : tags) Poll(t);
    return Count(0, kAdsAddNotification) == 4;
  }));
  const size_t mark = sim().RequestCount();
  for (int round = 0; round < 5; ++round) {
    for (const Tag &t : tags) EXPECT_EQ(Poll(t).error, 0);
  }
  EXPECT_EQ(Count(mark, kAdsAddNotification), 0u) << "refused ranges are not tried again";
  EXPECT_EQ(Statistic(kStatNotifiedTags), 2u);
}

TEST_F(Notifications, HandleTheDeviceGivesUpSendsTheReadsToTheWire) {
  Open();
  sim().WriteMemory(kMemory, 20, {1, 1});
  ASSERT_TRUE(PollUntilLive({Word(10)}, 1));
  ASSERT_TRUE(PollUntil(Word(10), {1, 1}));
  ASSERT_TRUE(sim().GiveUpNotification(FirstHandle()));
  ASSERT_TRUE(Eventually([&] {
    Poll(Word(10));
    return Statistic(kStatNotifiedTags) == 0;
  }));
  sim().MuteNotifications(true);
  sim().WriteMemory(kMemory, 20, {2, 2});
  const size_t mark = sim().RequestCount();
  EXPECT_EQ(Poll(Word(10)).data, (Bytes{2, 2}));
  EXPECT_EQ(WireReadsOf(mark, 20), 1u);
  EXPECT_NE(TraceText().find("handles given up by the device"), std::string::npos);
}

// Broken samples never reach the host: the last good sample (or the wire)
// answers, and the drop is traced.
TEST_F(Notifications, BrokenSamplesAreDroppedNeverCopied) {
  const struct {
    plcsim::NotificationFaultKind kind;
    const char *trace;
  } faults[] = {
      {plcsim::NotificationFaultKind::UnknownHandle, "samples for unknown handles dropped"},
      {plcsim::NotificationFaultKind::WrongSampleSize, "samples of a wrong size dropped"},
      {plcsim::NotificationFaultKind::Truncated, "ADSRcvThread: Device notification dropped ("},
  };
  Open();
  sim().WriteMemory(kMemory, 20, {1, 1});
  ASSERT_TRUE(PollUntilLive({Word(10)}, 1));
  uint8_t value = 1;
  for (const auto &f : faults) {
    SCOPED_TRACE(f.trace);
    ASSERT_TRUE(PollUntil(Word(10), {value, value}));
    sim().SetNotificationFault(f.kind);
    const uint64_t frames = sim().Traffic().NotificationFrames;
    sim().WriteMemory(kMemory, 20, {0xEE, 0xEE});
    ASSERT_TRUE(sim().WaitForNotificationFrames(frames + 1, testsupport::kWaitMs));
    for (int i = 0; i < 5; ++i) {
      const Answer a = Poll(Word(10));
      EXPECT_EQ(a.error, 0);
      EXPECT_TRUE(a.data == (Bytes{value, value}) || a.data == (Bytes{0xEE, 0xEE})) << int{a.data[0]};
    }
    sim().SetNotificationFault(plcsim::NotificationFaultKind::None);
    ++value;
    sim().WriteMemory(kMemory, 20, {value, value});
    EXPECT_NE(TraceText().find(f.trace), std::string::npos);
  }
}

TEST_F(Notifications, IdleRangeIsDeletedOnTheWire) {
  PortOptions o = WithNotifications();
  o.notificationIdle = 300;
  Open(o);
  ASSERT_TRUE(PollUntilLive({Word(10)}, 1));
  const uint32_t handle = FirstHandle();
  const size_t mark = sim().RequestCount();
  ASSERT_TRUE(sim().WaitForActiveNotifications(0, testsupport::kWaitMs));
  size_t deletes = 0;
  for (const auto &r : Since(mark)) {
    deletes += r.CommandId == kAdsDelNotification && r.NotificationHandle == handle ? 1 : 0;
  }
  EXPECT_EQ(deletes, 1u);
  EXPECT_EQ(Poll(Word(10)).error, 0);  // from the wire again
}

TEST_F(Notifications, CloseWithLiveNotificationsDeletesThemAndHandsEveryDcbBackOnce) {
  Open();
  std::vector<Tag> tags;
  for (int i = 0; i < 8; ++i) tags.push_back(Word(i));
  ASSERT_TRUE(PollUntilLive(tags, 8));
  std::vector<std::unique_ptr<Request>> reads;
  for (int round = 0; round < 20; ++round) {
    for (const Tag &t : tags) {
      reads.push_back(Queue(t, unit_));
      Session().Call(reads.back()->Dcb());
    }
  }
  const size_t mark = sim().RequestCount();
  ClosePort();
  EXPECT_EQ(Count(mark, kAdsDelNotification), 8u);
  for (auto &r : reads) {
    const int completions = testsupport::CompletionTracker::Count(r->Dcb());
    const bool cancelled = r->HostStatus() == kCancelled;
    EXPECT_TRUE((completions == 1 && !cancelled) || (completions == 0 && cancelled))
        << completions << " completions, status " << r->HostStatus();
    EXPECT_EQ(r->Busy(), 0);
  }
}

// The same requests on a port without the key and on one with
// UseNotifications 0 (the other keys set): the frames the device receives
// and the answers the host gets are byte for byte the same.
TEST_F(Notifications, WithUseNotificationsOffTheFramesAreByteForByteTheSame) {
  const auto run = [&](const PortOptions &options) {
    sim().ClearRequests();
    OpenPort(options);
    unit_ = OpenUnit();
    std::vector<Bytes> answers;
    for (int round = 0; round < 4; ++round) {
      sim().WriteMemory(kMemory, 0, {static_cast<uint8_t>(round), 9, 8, 7});
      for (const Tag &t : {Word(0), Word(1), Tag{kRead, 8, 13, 1, 1}, Tag{kRead, 9, 0, 8, 4}}) {
        const Answer a = Poll(t, 1024, 8);
        Bytes record = a.data;
        record.push_back(static_cast<uint8_t>(a.error));
        answers.push_back(record);
      }
      auto write = Queue({kWrite, 8, 5, 16, 1}, unit_);
      write->Data()[0] = static_cast<uint8_t>(round);
      Session().Call(write->Dcb());
      EXPECT_TRUE(Done(*write));
      answers.push_back(Bytes{static_cast<uint8_t>(write->DriverError())});
    }
    ClosePort();
    std::vector<Bytes> frames;
    for (const auto &r : sim().Requests()) {
      EXPECT_NE(r.CommandId, kAdsAddNotification);
      EXPECT_NE(r.CommandId, kAdsDelNotification);
      frames.push_back(r.RawFrame);
    }
    return std::make_pair(frames, answers);
  };
  const auto without = run(PortOptions{});
  PortOptions off;
  off.useNotifications = 0;
  off.notificationCycle = 1;
  off.notificationMaxDelay = 5;
  off.maxNotifications = 1000;
  off.notificationIdle = 1;
  const auto with = run(off);
  EXPECT_EQ(without.first, with.first);
  EXPECT_EQ(without.second, with.second);
  EXPECT_GT(without.first.size(), 20u);
}

}  // namespace
}  // namespace e2e
