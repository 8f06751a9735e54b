// Reads, batching into sum reads, and writes through Driver against the simulator.
#include <cstring>

#include "E2eFixture.h"

namespace e2e {
namespace {

using Bytes = std::vector<uint8_t>;

// Neighbouring bytes differ by 7 modulo 256, so Pattern(4, 3) is 3, 10, 17, 24. Different seeds
// differ in every byte, which exposes data delivered to the wrong request or shifted within it.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

class ReadWrite : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // options_ takes effect here, so a derived fixture has to change it before calling this SetUp.
    OpenPort(options_);
    unit_ = OpenUnit();
  }
  // Queues the tags behind a held exchange, so that one cycle sees them all, and
  // waits for all of them; returns what the simulator received after the hold.
  std::vector<plcsim::RecordedRequest> RunBatch(const std::vector<Tag> &tags,
                                                std::vector<std::unique_ptr<Request>> *requests) {
    auto blocker = HoldNextCycle(unit_);
    // The held read has already been received at this point, so it is not part of the returned
    // list.
    const size_t mark = sim().RequestCount();
    for (const Tag &t : tags) requests->push_back(Queue(t, unit_));
    return Finish(blocker.get(), requests, mark);
  }
  // Hands over all requests while the blocker's answer is still held, which works only if queueing
  // them takes less than kHoldMs. Since every request is waited for before the simulator's list is
  // read, the list holds all their exchanges. The caller sets the mark after the hold has begun
  // and keeps the blocker alive until this returns.
  std::vector<plcsim::RecordedRequest> Finish(Request *blocker,
                                              std::vector<std::unique_ptr<Request>> *requests, size_t mark) {
    for (auto &r : *requests) Session().Call(r->Dcb());
    EXPECT_TRUE(Done(*blocker));
    for (auto &r : *requests) EXPECT_TRUE(Done(*r));
    return Since(mark);
  }
  PortOptions options_;
  int16_t unit_ = 0;
};

TEST_F(ReadWrite, RoadOfOneRead) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  sim().WriteMemory(kMemory, 20, bytes);
  const size_t mark = sim().RequestCount();
  // The address counts units of the bit width: word 10 is byte offset 20, and four 16-bit words
  // make the 8 bytes expected below.
  auto read = Queue({kRead, 8, 10, 16, 4}, unit_);
  Session().Call(read->Dcb());
  ASSERT_TRUE(Done(*read));
  EXPECT_EQ(+(*read)->DriverError, 0);
  EXPECT_EQ(+(*read)->HostStatus, 0);
  EXPECT_EQ(+(*read)->Busy, 0);
  EXPECT_EQ(testsupport::CompletionTracker::BusySeen(read->Dcb()), 0);
  EXPECT_EQ(Bytes(read->Data(), read->Data() + 8), bytes);
  const auto got = Since(mark);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].CommandId, kAdsRead);
  EXPECT_EQ(got[0].IndexGroup, kMemory);
  EXPECT_EQ(got[0].IndexOffset, 20u);
  EXPECT_EQ(got[0].ReadLength, 8u);
}

TEST_F(ReadWrite, ThirtyLargeReadsGoOutAsFourSumReads) {
  std::vector<Tag> tags;
  for (int i = 0; i < 30; ++i) {
    sim().WriteMemory(kMemory, 1024u * i, Pattern(1024, static_cast<uint8_t>(i)));
    // With 8-bit units the address is the byte offset itself, so the 30 blocks lie end to end
    // without overlapping.
    tags.push_back({kRead, 8, 1024 * i, 8, 1024});
  }
  std::vector<std::unique_ptr<Request>> reads;
  const auto got = RunBatch(tags, &reads);
  std::vector<size_t> sizes;
  for (const auto &r : got) {
    ASSERT_EQ(r.CommandId, kAdsReadWrite);
    EXPECT_EQ(r.IndexGroup, kSumRead);
    // A sum command carries its number of entries in the index offset.
    EXPECT_EQ(r.IndexOffset, r.SumEntries.size());
    sizes.push_back(r.SumEntries.size());
  }
  // MaxReadsPerRequest is 30 here, so the count alone would allow a single exchange. The split
  // comes from the size: nine reads carry 9 * 1024 = 9216 data bytes, and the last exchange takes
  // the remaining three.
  EXPECT_EQ(sizes, (std::vector<size_t>{9, 9, 9, 3}));
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(+(*reads[i])->DriverError, 0) << i;
    EXPECT_EQ(Bytes(reads[i]->Data(), reads[i]->Data() + 1024), Pattern(1024, static_cast<uint8_t>(i))) << i;
  }
}

TEST_F(ReadWrite, ReadLargerThanTheDataAreaIsRefused) {
  // 300 units of 8 bits need 300 bytes, but the record declares a data area of 256.
  auto read = Queue({kRead, 8, 0, 8, 300}, unit_, 256);
  Session().Call(read->Dcb());
  ASSERT_TRUE(Done(*read));
  EXPECT_EQ(+(*read)->DriverError, 32);
  EXPECT_NE(TraceText().find("Reason: TooBigDataBlock"), std::string::npos);
}

TEST_F(ReadWrite, PerItemErrorFailsThatDcbAlone) {
  for (int i = 0; i < 3; ++i) sim().WriteMemory(kMemory, 100u * i, Pattern(4, static_cast<uint8_t>(i + 1)));
  // The hold must be in place before the item fault is queued; otherwise the blocker's own read
  // could use up the fault.
  auto blocker = HoldNextCycle(unit_);
  plcsim::Fault itemError;
  // The index counts from 0, so the second of the three entries fails and its neighbours must
  // still get their data.
  itemError.SumItemIndex = 1;
  itemError.SumItemError = 1793;
  sim().QueueFault(itemError);
  std::vector<std::unique_ptr<Request>> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(Queue({kRead, 8, 100 * i, 8, 4}, unit_));
  const size_t mark = sim().RequestCount();
  const auto got = Finish(blocker.get(), &reads, mark);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SumEntries.size(), 3u);
  EXPECT_EQ(+(*reads[0])->DriverError, 0);
  EXPECT_EQ(+(*reads[1])->DriverError, 32);
  EXPECT_EQ(+(*reads[1])->HostStatus, 8200);
  EXPECT_EQ(+(*reads[2])->DriverError, 0);
  EXPECT_EQ(Bytes(reads[2]->Data(), reads[2]->Data() + 4), Pattern(4, 3));
  EXPECT_NE(TraceText().find("Reason: ReadRequestFailed"), std::string::npos);
}

TEST_F(ReadWrite, FailedSumReadLeavesLaterDcbsQueued) {
  auto blocker = HoldNextCycle(unit_);
  plcsim::Fault fail;
  fail.AdsError = 1793;
  // One fault is queued for two exchanges: the first sum read uses it up and the second is
  // answered normally.
  sim().QueueFault(fail);
  std::vector<std::unique_ptr<Request>> reads;
  for (int i = 0; i < 12; ++i) reads.push_back(Queue({kRead, 8, 1024 * i, 8, 1024}, unit_));
  const size_t mark = sim().RequestCount();
  const auto got = Finish(blocker.get(), &reads, mark);
  // The first exchange of nine fails; the three behind it wait for the next cycle.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].SumEntries.size(), 9u);
  EXPECT_EQ(got[1].SumEntries.size(), 3u);
  // Reads 0 to 8 shared the failed exchange and all report 32; reads 9 to 11 went out in the next
  // one and succeed.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(+(*reads[i])->DriverError, i < 9 ? 32 : 0) << i;
}

// A queue of commands with the port's limits, and the exchanges that must result, in order. Sum
// reads and sum writes both appear as kAdsReadWrite with their entry count, while a plain read or
// write has 0 entries.
struct OrderCase {
  const char *name;
  std::vector<int8_t> queued;  // commands in queue order
  int maxReads;
  int maxWrites;
  // Expected exchanges: ADS command id and number of entries (sum reads) or 0.
  std::vector<std::pair<uint16_t, size_t>> exchanges;
};

class QueueOrder : public ReadWrite, public ::testing::WithParamInterface<OrderCase> {
 protected:
  void SetUp() override {
    // The limits go into the parameter file when the port is opened, so they are set before the
    // base SetUp opens it.
    options_.maxReads = GetParam().maxReads;
    options_.maxWrites = GetParam().maxWrites;
    ReadWrite::SetUp();
  }
};

TEST_P(QueueOrder, DecidesTheCyclesInQueueOrder) {
  std::vector<Tag> tags;
  int i = 0;
  // Word addresses 0, 10, 20 are byte offsets 0, 20, 40, so no two requests touch the same bytes.
  for (int8_t cmd : GetParam().queued) tags.push_back({cmd, 8, 10 * i++, 16, 1});
  std::vector<std::unique_ptr<Request>> requests;
  const auto got = RunBatch(tags, &requests);
  std::vector<std::pair<uint16_t, size_t>> exchanges;
  for (const auto &r : got) exchanges.push_back({r.CommandId, r.SumEntries.size()});
  EXPECT_EQ(exchanges, GetParam().exchanges);
  for (auto &r : requests) EXPECT_EQ(+(*r)->DriverError, 0);
}

// The request at the head of the queue decides whether a cycle reads or writes, and later requests
// of the same kind join it up to the limit. For read, write, read, the third request overtakes the
// write: one sum read of two entries, then a plain write. For write, read, write, the two writes
// go first. A lone request is sent as a plain command, and a limit of 0 gives the same exchanges
// as a limit of 1.
INSTANTIATE_TEST_SUITE_P(
    Orders, QueueOrder,
    ::testing::Values(
        OrderCase{"ReadWriteRead", {kRead, kWrite, kRead}, 30, 30, {{kAdsReadWrite, 2}, {kAdsWrite, 0}}},
        OrderCase{"WriteRead", {kWrite, kRead}, 30, 30, {{kAdsWrite, 0}, {kAdsRead, 0}}},
        OrderCase{"MaxReadsOne", {kRead, kRead, kRead}, 1, 30, {{kAdsRead, 0}, {kAdsRead, 0}, {kAdsRead, 0}}},
        OrderCase{"MaxReadsZero", {kRead, kRead}, 0, 30, {{kAdsRead, 0}, {kAdsRead, 0}}},
        // Writes of whole bytes share a cycle (one sum write) up to MaxWritesPerRequest.
        OrderCase{"TwoWrites", {kWrite, kWrite}, 30, 30, {{kAdsReadWrite, 2}}},
        OrderCase{"WriteReadWrite", {kWrite, kRead, kWrite}, 30, 30, {{kAdsReadWrite, 2}, {kAdsRead, 0}}},
        OrderCase{"MaxWritesTwo", {kWrite, kWrite, kWrite}, 30, 2, {{kAdsReadWrite, 2}, {kAdsWrite, 0}}},
        OrderCase{"MaxWritesOne", {kWrite, kWrite}, 30, 1, {{kAdsWrite, 0}, {kAdsWrite, 0}}},
        OrderCase{"MaxWritesZero", {kWrite, kWrite}, 30, 0, {{kAdsWrite, 0}, {kAdsWrite, 0}}}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

// One write and its effect on the device. deviceOffset is in bytes, whereas the tag's address
// counts units of its bit width. Only as many bytes as deviceAfter holds are compared, and
// writtenLength is that of the last exchange.
struct WriteCase {
  const char *name;
  Tag tag;
  Bytes hostData;
  uint32_t deviceOffset;
  Bytes deviceBefore;
  Bytes deviceAfter;
  std::vector<uint16_t> commands;  // ADS commands sent
  uint32_t writtenLength;
};

class Writes : public ReadWrite, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Writes, WriteExactlyTheHostsData) {
  const WriteCase &c = GetParam();
  // The known contents beforehand show whether bits or bytes next to the written ones were
  // changed.
  sim().WriteMemory(kMemory, c.deviceOffset, c.deviceBefore);
  auto write = Queue(c.tag, unit_);
  std::memcpy(write->Data(), c.hostData.data(), c.hostData.size());
  const size_t mark = sim().RequestCount();
  Session().Call(write->Dcb());
  ASSERT_TRUE(Done(*write));
  EXPECT_EQ(+(*write)->DriverError, 0);
  EXPECT_EQ(sim().ReadMemory(kMemory, c.deviceOffset, static_cast<uint32_t>(c.deviceAfter.size())),
            c.deviceAfter);
  const auto got = Since(mark);
  std::vector<uint16_t> commands;
  for (const auto &r : got) commands.push_back(r.CommandId);
  // Stops the test on a mismatch, because got.back() below needs at least one exchange; every case
  // therefore lists at least one command. The write comes last, after any read that had to precede
  // it.
  ASSERT_EQ(commands, c.commands);
  EXPECT_EQ(got.back().IndexOffset, c.deviceOffset);
  EXPECT_EQ(got.back().WriteLength, c.writtenLength);
}

// The bytes after the zero are all non-zero and differ from the device's 0xEE filling, so text
// written beyond the zero would show.
const Bytes kText = {'A', 'B', 0,   'x', 'y', 'z', 'w', 'v', 'u', 't',
                     's', 'r', 'q', 'p', 'o', 'n', 'm', 'l', 'k', 'j'};
const Bytes kFullText = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                         'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T'};

// Bit address 13 is bit 5 of byte 1, with mask 0x20: clearing it turns 0xFF into 0xDF, setting it
// turns 0x00 into 0x20. Only the lowest host bit counts for a single bit, so 0x03 sets it. Writes
// of single bits read the bytes first to preserve their other bits, but eight bits count as a
// whole byte and are written to byte 1 without a read. Text of unit type 9 ends after its first
// zero, here 3 of 20 bytes; without a zero all 20 are written.
INSTANTIATE_TEST_SUITE_P(
    Cases, Writes,
    ::testing::Values(
        WriteCase{"WholeBytes",
                  {kWrite, 8, 5, 16, 2},
                  {1, 2, 3, 4},
                  10,
                  Bytes(4, 0xEE),
                  {1, 2, 3, 4},
                  {kAdsWrite},
                  4},
        WriteCase{"EightBitsAreNoBitWrite", {kWrite, 8, 13, 1, 8}, {0x5A}, 1, {0xFF}, {0x5A}, {kAdsWrite}, 1},
        WriteCase{"OneBitClears", {kWrite, 8, 13, 1, 1}, {0x00}, 1, {0xFF}, {0xDF}, {kAdsRead, kAdsWrite}, 1},
        WriteCase{
            "OneBitSetsFromOdd", {kWrite, 8, 13, 1, 1}, {0x03}, 1, {0x00}, {0x20}, {kAdsRead, kAdsWrite}, 1},
        // Bits 6, 7 of byte 1 and bit 0 of byte 2: host bits 1, 0, 1.
        WriteCase{"ThreeBitsAcrossBytes",
                  {kWrite, 8, 14, 1, 3},
                  {0x05},
                  1,
                  {0x00, 0xFE},
                  {0x40, 0xFF},
                  {kAdsRead, kAdsWrite},
                  2},
        WriteCase{"TextCutAfterZero",
                  {kWrite, 9, 7, 8, 20},
                  kText,
                  7,
                  Bytes(20, 0xEE),
                  {'A', 'B', 0, 0xEE, 0xEE},
                  {kAdsWrite},
                  3},
        WriteCase{"TextWithoutZero",
                  {kWrite, 9, 7, 8, 20},
                  kFullText,
                  7,
                  Bytes(20, 0xEE),
                  kFullText,
                  {kAdsWrite},
                  20}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

TEST_F(ReadWrite, FailedReadBeforeWriteSendsNoWrite) {
  sim().WriteMemory(kMemory, 1, {0xFF});
  plcsim::Fault fail;
  fail.AdsError = 1793;
  // The fault hits the read that precedes a single-bit write. Without that byte's current value
  // the driver cannot preserve its other seven bits, so no write may follow and the device keeps
  // 0xFF.
  sim().QueueFault(fail);
  auto write = Queue({kWrite, 8, 13, 1, 1}, unit_);
  const size_t mark = sim().RequestCount();
  Session().Call(write->Dcb());
  ASSERT_TRUE(Done(*write));
  EXPECT_EQ(+(*write)->DriverError, 32);
  const auto got = Since(mark);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].CommandId, kAdsRead);
  EXPECT_EQ(sim().ReadMemory(kMemory, 1, 1), Bytes{0xFF});
  EXPECT_NE(TraceText().find("Reason: SingleWriteRequestFailed"), std::string::npos);
}

TEST_F(ReadWrite, WriteLargerThanTheDataBytesIsRefused) {
  // 257 bytes are well within the 1024 that Queue declares by default, so it is not DataLength
  // that refuses this write. The refusal comes before anything is sent.
  auto write = Queue({kWrite, 8, 0, 8, 257}, unit_);
  const size_t mark = sim().RequestCount();
  Session().Call(write->Dcb());
  ASSERT_TRUE(Done(*write));
  EXPECT_EQ(+(*write)->DriverError, 32);
  EXPECT_TRUE(Since(mark).empty());
}

// The host may queue a record again from inside its completion function; the
// new request is served, not taken out with the old one.
int32_t ORV_CDECL RequeueOnce(DCB *dcb) {
  // This function takes the place of the record's usual completion, so it has to do the counting
  // itself; WaitCount relies on it.
  testsupport::TrackCompletion(dcb);
  // The count is 1 only in the first completion, so the record is queued again just once instead
  // of endlessly.
  if (testsupport::CompletionTracker::Count(dcb) == 1) DriverEntry()(dcb);
  return 0;
}

TEST_F(ReadWrite, RecordQueuedAgainFromItsCompletionIsServed) {
  sim().WriteMemory(kMemory, 40, {9, 8});
  auto read = Queue({kRead, 8, 20, 16, 1}, unit_);
  (*read)->Completion = &RequeueOnce;
  Session().Call(read->Dcb());
  ASSERT_TRUE(WaitCount(read->Dcb(), 2));
  // WaitCount is also satisfied by more than two completions, so the exact number is checked
  // separately.
  EXPECT_EQ(testsupport::CompletionTracker::Count(read->Dcb()), 2);
  EXPECT_EQ(+(*read)->DriverError, 0);
  EXPECT_EQ(+read->Data()[0], 9);
}

}  // namespace
}  // namespace e2e
