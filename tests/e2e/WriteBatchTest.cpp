// Writes in batches: writes of whole bytes queued together go out as ADS sum
// writes (Read/Write on 0xF081) of up to MaxWritesPerRequest entries, split by
// the size limits; bit writes keep a cycle of their own; MaxWritesPerRequest 1
// keeps one plain Write per cycle.
#include <cstring>

#include "E2eFixture.h"

namespace e2e {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kEntrySize = 12;
constexpr size_t kMaxFrame = 10240;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 3 * i);
  return b;
}

// One write: its tag and the host data in its data area.
struct Write {
  Tag tag;
  Bytes data;
};

// A write of whole bytes to the memory area (type 8, BitWidth 8).
Write Bytes8(int32_t address, const Bytes &data) {
  return {{kWrite, 8, address, 8, static_cast<int16_t>(data.size())}, data};
}

class WriteBatch : public DriverTest {
 protected:
  void Open(int maxWrites) {
    PortOptions options;
    options.maxWrites = maxWrites;
    OpenPort(options);
    unit_ = OpenUnit();
  }
  void SetUp() override {
    DriverTest::SetUp();
    Open(30);
  }
  // Queues the writes behind a held exchange, so that one cycle sees them all,
  // waits for every answer and returns what the simulator received meanwhile.
  std::vector<plcsim::RecordedRequest> Run(const std::vector<Write> &writes) {
    auto blocker = HoldNextCycle(unit_);
    return QueueAndWait(writes, blocker.get());
  }
  // Queues the writes while the blocker's exchange is held and waits for all answers.
  std::vector<plcsim::RecordedRequest> QueueAndWait(const std::vector<Write> &writes, Request *blocker) {
    const size_t mark = sim().RequestCount();
    requests_.clear();
    for (const Write &w : writes) {
      requests_.push_back(Queue(w.tag, unit_));
      std::memcpy(requests_.back()->Data(), w.data.data(), w.data.size());
    }
    for (auto &r : requests_) Session().Call(r->Dcb());
    EXPECT_TRUE(Done(*blocker));
    for (auto &r : requests_) EXPECT_TRUE(Done(*r));
    return Since(mark);
  }
  int32_t Error(size_t i) { return (*requests_[i])->DriverError; }
  // The commands received, with the number of entries of each sum write.
  static std::vector<std::pair<uint16_t, size_t>> Exchanges(const std::vector<plcsim::RecordedRequest> &got) {
    std::vector<std::pair<uint16_t, size_t>> out;
    for (const auto &r : got) out.push_back({r.CommandId, r.SumEntries.size()});
    return out;
  }
  // A sum write's request must be exactly: the entries, then the data in entry order.
  static void ExpectSumWriteOf(const plcsim::RecordedRequest &r, const std::vector<Write> &writes,
                               const std::vector<uint32_t> &lengths) {
    ASSERT_EQ(r.CommandId, kAdsReadWrite);
    EXPECT_EQ(r.IndexGroup, kSumWrite);
    EXPECT_EQ(r.IndexOffset, writes.size());
    EXPECT_EQ(r.ReadLength, 4 * writes.size());
    Bytes expected;
    for (size_t i = 0; i < writes.size(); ++i) {
      const uint32_t words[3] = {kMemory, static_cast<uint32_t>(writes[i].tag.address), lengths[i]};
      for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) expected.push_back(static_cast<uint8_t>(w >> (8 * b)));
    }
    for (size_t i = 0; i < writes.size(); ++i)
      expected.insert(expected.end(), writes[i].data.begin(), writes[i].data.begin() + lengths[i]);
    EXPECT_EQ(r.WriteData, expected);
    EXPECT_EQ(r.WriteLength, expected.size());
  }

  int16_t unit_ = 0;
  std::vector<std::unique_ptr<Request>> requests_;
};

TEST_F(WriteBatch, ThirtyWritesGoOutAsOneSumWrite) {
  std::vector<Write> writes;
  for (int i = 0; i < 30; ++i) writes.push_back(Bytes8(100 + 4 * i, Pattern(4, static_cast<uint8_t>(i))));
  const auto got = Run(writes);
  ASSERT_EQ(got.size(), 1u);
  ExpectSumWriteOf(got[0], writes, std::vector<uint32_t>(30, 4));
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Error(i), 0) << i;
    EXPECT_EQ(sim().ReadMemory(kMemory, 100 + 4 * i, 4), Pattern(4, static_cast<uint8_t>(i))) << i;
  }
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("DCB multiple write req 29, Grp:16416, Offs:216, Type:8, Size:4"), std::string::npos);
}

TEST_F(WriteBatch, MixedSizesAndATextCutAfterItsTerminator) {
  sim().WriteMemory(kMemory, 300, Bytes(20, 0xEE));
  const Bytes text = {'O', 'K', 0, 'x', 'y', 'z', 'w', 'v'};
  std::vector<Write> writes = {Bytes8(10, {0x11}),
                               Bytes8(20, {0x21, 0x22}),
                               Bytes8(30, Pattern(8, 0x30)),
                               {{kWrite, 9, 300, 8, 8}, text},
                               Bytes8(40, Pattern(256, 0x40))};
  const auto got = Run(writes);
  ASSERT_EQ(got.size(), 1u);
  ExpectSumWriteOf(got[0], writes, {1, 2, 8, 3, 256});
  for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(Error(i), 0) << i;
  EXPECT_EQ(sim().ReadMemory(kMemory, 20, 2), (Bytes{0x21, 0x22}));
  EXPECT_EQ(sim().ReadMemory(kMemory, 300, 5), (Bytes{'O', 'K', 0, 0xEE, 0xEE}));
  EXPECT_EQ(sim().ReadMemory(kMemory, 40, 256), Pattern(256, 0x40));
}

TEST_F(WriteBatch, AnEntryOutsideTheMemoryFailsAloneTheOthersAreWritten) {
  // 65535 + 2 bytes lies behind the 65536-byte area.
  const std::vector<Write> writes = {Bytes8(10, {1, 2}), Bytes8(65535, {3, 4}), Bytes8(20, {5, 6})};
  const auto got = Run(writes);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SumEntries.size(), 3u);
  EXPECT_EQ(Error(0), 0);
  EXPECT_EQ(Error(1), 32);
  EXPECT_EQ(+(*requests_[1])->HostStatus, 8200);
  EXPECT_EQ(Error(2), 0);
  EXPECT_EQ(sim().ReadMemory(kMemory, 10, 2), (Bytes{1, 2}));
  EXPECT_EQ(sim().ReadMemory(kMemory, 20, 2), (Bytes{5, 6}));
  EXPECT_NE(TraceText().find("Reason: SingleWriteRequestFailed"), std::string::npos);
}

TEST_F(WriteBatch, TwoWritesToOneAddressKeepTheirQueueOrder) {
  const std::vector<Write> writes = {Bytes8(50, {0xA1, 0xA2}), Bytes8(50, {0xB1, 0xB2})};
  const auto got = Run(writes);
  ASSERT_EQ(got.size(), 1u);
  ExpectSumWriteOf(got[0], writes, {2, 2});
  EXPECT_EQ(sim().ReadMemory(kMemory, 50, 2), (Bytes{0xB1, 0xB2}));
}

// A bit write reads before it writes; it never joins a batch, and the writes
// behind it do not overtake it.
TEST_F(WriteBatch, ABitWriteIsNeverBatched) {
  sim().WriteMemory(kMemory, 1, {0x00});
  const Write bit = {{kWrite, 8, 13, 1, 1}, {0x01}};
  const auto got = Run({Bytes8(60, {1}), bit, Bytes8(1, {0xFF}), Bytes8(62, {3})});
  EXPECT_EQ(Exchanges(got), (std::vector<std::pair<uint16_t, size_t>>{
                                {kAdsWrite, 0}, {kAdsRead, 0}, {kAdsWrite, 0}, {kAdsReadWrite, 2}}));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Error(i), 0) << i;
  // The whole byte written after the bit write wins.
  EXPECT_EQ(sim().ReadMemory(kMemory, 1, 1), Bytes{0xFF});
}

TEST_F(WriteBatch, ABitWriteFirstInTheQueueHasItsOwnCycle) {
  const Write bit = {{kWrite, 8, 13, 1, 1}, {0x01}};
  const auto got = Run({bit, Bytes8(60, {1}), Bytes8(61, {2})});
  EXPECT_EQ(Exchanges(got),
            (std::vector<std::pair<uint16_t, size_t>>{{kAdsRead, 0}, {kAdsWrite, 0}, {kAdsReadWrite, 2}}));
  EXPECT_EQ(sim().ReadMemory(kMemory, 1, 1), Bytes{0x20});
}

// A write cancelled while its sum write is on the wire goes back cancelled,
// once, and is never completed; the other writes of the exchange complete.
TEST_F(WriteBatch, AWriteCancelledDuringItsSumWriteIsHandedBackOnce) {
  auto blocker = HoldNextCycle(unit_);
  plcsim::Fault hold;
  hold.DelayMs = kHoldMs;
  sim().QueueFault(hold);  // the sum write behind the blocker
  const size_t mark = sim().RequestCount();
  for (int i = 0; i < 3; ++i) {
    requests_.push_back(Queue(Bytes8(70 + 2 * i, {1, 2}).tag, unit_));
    Session().Call(requests_.back()->Dcb());
  }
  ASSERT_TRUE(Done(*blocker));
  ASSERT_TRUE(sim().WaitForRequests(mark + 1, testsupport::kWaitMs));
  Request &victim = *requests_[1];
  __atomic_store_n(&victim->Cmd, 7, __ATOMIC_RELAXED);
  Session().Call(victim.Dcb());
  EXPECT_EQ(+victim->HostStatus, kCancelled);
  EXPECT_EQ(testsupport::CompletionTracker::Count(victim.Dcb()), 0);
  ASSERT_TRUE(Done(*requests_[0]));
  ASSERT_TRUE(Done(*requests_[2]));
  EXPECT_EQ(Error(0), 0);
  EXPECT_EQ(Error(2), 0);
  const auto got = Since(mark);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SumEntries.size(), 3u);
  // One more exchange: the answer to the sum write has surely been handled.
  auto after = Queue({kRead, 8, 0, 8, 1}, unit_);
  Session().Call(after->Dcb());
  ASSERT_TRUE(Done(*after));
  EXPECT_EQ(testsupport::CompletionTracker::Count(victim.Dcb()), 0);
  EXPECT_EQ(+victim->Busy, 0);
}

class LargeWriteBatch : public WriteBatch {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Open(50);
  }
  std::vector<Write> FiftyFullWrites() {
    std::vector<Write> writes;
    for (int i = 0; i < 50; ++i) writes.push_back(Bytes8(256 * i, Pattern(256, static_cast<uint8_t>(i))));
    return writes;
  }
};

// 50 writes of 256 bytes: 268 bytes of request each, and a request frame holds
// at most 10240 bytes, so 38 go in the first exchange and 12 in the second.
TEST_F(LargeWriteBatch, ABatchIsSplitByTheSizeLimit) {
  const auto got = Run(FiftyFullWrites());
  EXPECT_EQ(Exchanges(got),
            (std::vector<std::pair<uint16_t, size_t>>{{kAdsReadWrite, 38}, {kAdsReadWrite, 12}}));
  for (const auto &r : got) {
    EXPECT_LE(r.RawFrame.size(), kMaxFrame);
    EXPECT_LE(r.WriteLength, 10223u);
    EXPECT_EQ(r.WriteLength, r.SumEntries.size() * (kEntrySize + 256));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].SumEntries[0].IndexOffset, 256u * 38);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Error(i), 0) << i;
    EXPECT_EQ(sim().ReadMemory(kMemory, 256 * i, 256), Pattern(256, static_cast<uint8_t>(i))) << i;
  }
}

// A failed exchange fails its own writes; the writes behind it stay queued and
// go out in the next cycle.
TEST_F(LargeWriteBatch, AFailedExchangeFailsItsOwnWritesOnly) {
  auto blocker = HoldNextCycle(unit_);
  // 1799 (device not ready): the exchange failed, not the sum write as such.
  plcsim::Fault fail;
  fail.AdsError = 1799;
  sim().QueueFault(fail);
  const auto got = QueueAndWait(FiftyFullWrites(), blocker.get());
  EXPECT_EQ(Exchanges(got),
            (std::vector<std::pair<uint16_t, size_t>>{{kAdsReadWrite, 38}, {kAdsReadWrite, 12}}));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Error(i), i < 38 ? 32 : 0) << i;
  EXPECT_EQ(sim().ReadMemory(kMemory, 0, 256), Bytes(256, 0));
  EXPECT_EQ(sim().ReadMemory(kMemory, 256 * 49, 256), Pattern(256, 49));
  EXPECT_NE(TraceText().find("DCB multiple write req: AdsSyncSumWriteRequest failed, error code 1799"),
            std::string::npos);
}

// A device or gateway that refuses index group 0xF081 as a whole (1793
// service not supported, 1794 invalid index group) wrote nothing: the writes
// go out again as plain writes and succeed, later batches of the unit go out
// as plain writes at once, and the next connect tries a sum write again.
class NoSumWrites : public WriteBatch, public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    PortOptions options;
    options.reconnectDelay = 100;
    OpenPort(options);
    unit_ = OpenUnit();
  }
  static std::vector<Write> Three(uint8_t seed) {
    return {Bytes8(100, Pattern(2, seed)), Bytes8(110, Pattern(3, seed + 1)),
            Bytes8(120, Pattern(1, seed + 2))};
  }
  void ExpectWritten(const std::vector<Write> &writes) {
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(Error(i), 0) << i;
      EXPECT_EQ(
          sim().ReadMemory(kMemory, static_cast<uint32_t>(writes[i].tag.address), writes[i].data.size()),
          writes[i].data)
          << i;
    }
  }
  using Exchange = std::pair<uint16_t, size_t>;
  const std::vector<Exchange> plain_{{kAdsWrite, 0}, {kAdsWrite, 0}, {kAdsWrite, 0}};
};

TEST_P(NoSumWrites, TheWritesGoOutAsPlainWritesUntilTheNextConnect) {
  const int32_t refusal = GetParam();
  sim().AddAdsErrorRange(kSumWrite, 0, 0xFFFFFFFF, refusal);
  const std::vector<Write> first = Three(10);
  std::vector<Exchange> expected{{kAdsReadWrite, 3}};
  expected.insert(expected.end(), plain_.begin(), plain_.end());
  EXPECT_EQ(Exchanges(Run(first)), expected);
  ExpectWritten(first);

  const std::vector<Write> second = Three(40);
  EXPECT_EQ(Exchanges(Run(second)), plain_) << "remembered: no second sum write";
  ExpectWritten(second);
  const std::string once = "DCB multiple write req: device Unit851 takes no sum write (error code " +
                           std::to_string(refusal) +
                           "); its writes go out as plain writes until the next connect";
  const std::string trace = TraceText();
  EXPECT_NE(trace.find(once), std::string::npos);
  EXPECT_EQ(trace.find(once), trace.rfind(once)) << "traced once";

  // The next connection may lead to a device that takes sum writes.
  sim().AddAdsErrorRange(kSumWrite, 0, 0xFFFFFFFF, 0);
  const uint32_t connects = Statistic(8);  // "Ok conn attempts"
  sim().DropConnections();
  ASSERT_TRUE(Eventually([&] { return Statistic(8) > connects; }));
  // A read through the new connection: its first pass is over.
  auto settle = Queue({kRead, 8, 0, 8, 1}, unit_);
  Session().Call(settle->Dcb());
  ASSERT_TRUE(Done(*settle));
  ASSERT_EQ(static_cast<int>((*settle)->DriverError), 0);
  const std::vector<Write> third = Three(70);
  EXPECT_EQ(Exchanges(Run(third)), (std::vector<Exchange>{{kAdsReadWrite, 3}}));
  ExpectWritten(third);
}

INSTANTIATE_TEST_SUITE_P(Refusals, NoSumWrites, ::testing::Values(1793, 1794));

class OneWritePerCycle : public WriteBatch {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Open(1);
  }
};

TEST_F(OneWritePerCycle, EveryWriteIsOnePlainWrite) {
  std::vector<Write> writes;
  for (int i = 0; i < 5; ++i) writes.push_back(Bytes8(10 * i, {static_cast<uint8_t>(i), 9}));
  const auto got = Run(writes);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].CommandId, kAdsWrite) << i;
    EXPECT_EQ(got[i].IndexOffset, 10u * i) << i;
    EXPECT_EQ(got[i].WriteData, (Bytes{static_cast<uint8_t>(i), 9})) << i;
    EXPECT_EQ(Error(i), 0) << i;
  }
}

}  // namespace
}  // namespace e2e
