// DCB queues of the stand-in host library: FIFO order, removal anywhere, the
// head back to all zero when empty, misuse detected, and many threads at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "NVRegionControl.h"

namespace {

// A queue head at an odd address inside a record, as in the driver's unit record.
struct UnitRecordLike {
  // Puts head at offset 3. The record holds only bytes, so nothing aligns the head, and the
  // library has to read and write it at such an address.
  uint8_t before[3];
  // Ten bytes that the tests treat as opaque, except that all zero means an empty queue.
  uint8_t head[10];
  uint8_t after[3];
};

// Compares all ten bytes, so a leftover in any of them counts as not empty.
bool HeadZero(const uint8_t *head) {
  static const uint8_t zero[10] = {};
  return std::memcmp(head, zero, sizeof zero) == 0;
}

// Holds one zeroed head and five zeroed DCBs. The queue works on the caller's DCBs by address, so
// tests compare pointers, and a DCB must leave its queue before its memory goes.
class QueueTest : public ::testing::Test {
 protected:
  UnitRecordLike unit_{};
  std::array<DCB, 5> dcbs_{};
  void *Head() { return unit_.head; }
  std::vector<DCB *> Walk() {
    // Reads the order through QueueFirst and QueueNext and takes nothing out, so a test can call
    // it between two changes.
    std::vector<DCB *> order;
    for (DCB *d = QueueFirst(Head()); d != nullptr; d = QueueNext(d)) order.push_back(d);
    return order;
  }
  void AppendAll() {
    for (DCB &d : dcbs_) QueueAppend(Head(), &d);
  }
  void TearDown() override {
    // Takes out whatever a test left queued, so that no DCB is still in the queue when the fixture
    // is destroyed. QueueTakeFirst answers null once the queue is empty, which ends the loop.
    while (QueueTakeFirst(Head()) != nullptr) {
    }
  }
};

TEST_F(QueueTest, AppendAndTakeKeepFifoOrderAndEmptyHeadIsZeroAgain) {
  EXPECT_EQ(QueueFirst(Head()), nullptr);
  EXPECT_EQ(QueueTakeFirst(Head()), nullptr);
  AppendAll();
  EXPECT_FALSE(HeadZero(unit_.head));
  EXPECT_EQ(Walk(), (std::vector<DCB *>{&dcbs_[0], &dcbs_[1], &dcbs_[2], &dcbs_[3], &dcbs_[4]}));
  EXPECT_EQ(QueueFirst(Head()), &dcbs_[0]);  // left in place
  for (DCB &d : dcbs_) EXPECT_EQ(QueueTakeFirst(Head()), &d);
  EXPECT_EQ(QueueTakeFirst(Head()), nullptr);
  EXPECT_TRUE(HeadZero(unit_.head));
  // The bytes around the head are never touched.
  for (uint8_t b : unit_.before) EXPECT_EQ(b, 0);
  for (uint8_t b : unit_.after) EXPECT_EQ(b, 0);
}

struct RemoveCase {
  const char *name;
  // Indexes into dcbs_, in the order of removal; "left" gives the remaining ones in queue order.
  std::vector<int> remove;
  std::vector<int> left;
};

void PrintTo(const RemoveCase &c, std::ostream *os) {
  *os << c.name;
}

class QueueRemoveTest : public QueueTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(QueueRemoveTest, RemovesJustThatDcb) {
  AppendAll();
  for (int i : GetParam().remove) QueueRemove(Head(), &dcbs_[i]);
  std::vector<DCB *> expected;
  for (int i : GetParam().left) expected.push_back(&dcbs_[i]);
  EXPECT_EQ(Walk(), expected);
  // The tail is still right: a new DCB goes after the last one left.
  DCB extra{};
  // extra is a local, so the loop below that takes everything out must run before the test
  // returns.
  QueueAppend(Head(), &extra);
  expected.push_back(&extra);
  EXPECT_EQ(Walk(), expected);
  for (DCB *d : expected) EXPECT_EQ(QueueTakeFirst(Head()), d);
  EXPECT_TRUE(HeadZero(unit_.head));
}

// "Twice" removes the same DCB again, which must do nothing. "TailThenNewTail" moves the tail back
// two times, and "All" empties the queue, so the extra DCB starts it afresh from a zero head. The
// names become part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueRemoveTest,
    ::testing::Values(RemoveCase{"Head", {0}, {1, 2, 3, 4}}, RemoveCase{"Middle", {2}, {0, 1, 3, 4}},
                      RemoveCase{"Tail", {4}, {0, 1, 2, 3}}, RemoveCase{"TailThenNewTail", {4, 3}, {0, 1, 2}},
                      RemoveCase{"Twice", {1, 1}, {0, 2, 3, 4}}, RemoveCase{"All", {3, 0, 4, 2, 1}, {}}),
    [](const ::testing::TestParamInfo<RemoveCase> &info) { return std::string(info.param.name); });

TEST_F(QueueTest, RemoveOfAbsentDcbAndNextOfUnqueuedDcbDoNothing) {
  uint8_t otherHead[10] = {};
  DCB stranger{};
  QueueAppend(Head(), &dcbs_[0]);
  QueueAppend(otherHead, &dcbs_[1]);
  // The count belongs to the library and runs on from test to test, so it is compared with its
  // value here and not with zero.
  int faults = NVR_QueueFaultCount();
  QueueRemove(Head(), &stranger);
  QueueRemove(Head(), &dcbs_[1]);  // queued, but in another queue
  QueueRemove(otherHead, &dcbs_[0]);
  EXPECT_EQ(Walk(), std::vector<DCB *>{&dcbs_[0]});
  EXPECT_EQ(QueueFirst(otherHead), &dcbs_[1]);
  EXPECT_EQ(QueueNext(&stranger), nullptr);
  EXPECT_EQ(QueueNext(&dcbs_[0]), nullptr);  // last in its queue
  EXPECT_EQ(NVR_QueueFaultCount(), faults);
  // TearDown empties only the fixture's own head, so this queue on a local head has to be emptied
  // here.
  EXPECT_EQ(QueueTakeFirst(otherHead), &dcbs_[1]);
  EXPECT_TRUE(HeadZero(otherHead));
}

TEST_F(QueueTest, DoubleAppendIsCountedAndChangesNothing) {
  uint8_t otherHead[10] = {};
  QueueAppend(Head(), &dcbs_[0]);
  QueueAppend(Head(), &dcbs_[1]);
  int faults = NVR_QueueFaultCount();
  // One repeat goes to the same queue and one to another queue. Each is refused and counted, which
  // makes the 2 expected below.
  QueueAppend(Head(), &dcbs_[0]);
  QueueAppend(otherHead, &dcbs_[1]);
  EXPECT_EQ(NVR_QueueFaultCount(), faults + 2);
  EXPECT_NE(std::string(NVR_LastQueueFault()).find("already queued"), std::string::npos);
  EXPECT_EQ(Walk(), (std::vector<DCB *>{&dcbs_[0], &dcbs_[1]}));
  EXPECT_TRUE(HeadZero(otherHead));
}

TEST_F(QueueTest, ForeignHeadIsCountedAndNotFollowed) {
  uint8_t foreign[10];
  // Neither zero nor a head that the library has written, so it stands for memory that was never a
  // queue.
  std::memset(foreign, 0xA5, sizeof foreign);
  int faults = NVR_QueueFaultCount();
  QueueAppend(foreign, &dcbs_[0]);
  EXPECT_EQ(QueueFirst(foreign), nullptr);
  EXPECT_EQ(QueueTakeFirst(foreign), nullptr);
  QueueRemove(foreign, &dcbs_[0]);
  // One fault for each of the four calls above: append, first, take and remove.
  EXPECT_EQ(NVR_QueueFaultCount(), faults + 4);
  EXPECT_NE(std::string(NVR_LastQueueFault()).find("no live queue"), std::string::npos);
  for (uint8_t b : foreign) EXPECT_EQ(b, 0xA5);
  // The DCB was not queued, so it can go into a real queue.
  QueueAppend(Head(), &dcbs_[0]);
  EXPECT_EQ(QueueFirst(Head()), &dcbs_[0]);
}

TEST(QueueThreads, ConcurrentAppendAndTakeLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  // Sized once and never grown, so the addresses stay valid. Producer p appends the elements from
  // p * 2000 to p * 2000 + 1999 in rising order, which lets the check below tell the order from
  // the addresses.
  std::vector<DCB> dcbs(kProducers * kPerProducer);
  uint8_t head[10] = {};
  std::atomic<int> producersDone{0};
  std::vector<std::vector<DCB *>> taken(2);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) QueueAppend(head, &dcbs[p * kPerProducer + i]);
      // Raised only after the producer's last append, so a count of 4 means that no more DCBs will
      // come.
      ++producersDone;
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      for (;;) {
        DCB *d = QueueTakeFirst(head);
        if (d != nullptr) {
          // Each consumer fills a list of its own, so the lists need no lock.
          taken[c].push_back(d);
        } else if (producersDone.load() == kProducers) {
          // The first empty answer may be older than the last append. A second empty take after
          // all producers are done is final; without it a DCB could be left in the queue.
          if ((d = QueueTakeFirst(head)) == nullptr) break;
          taken[c].push_back(d);
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  std::set<DCB *> seen;
  for (auto &list : taken) {
    for (DCB *d : list) EXPECT_TRUE(seen.insert(d).second) << "taken twice";
    // One consumer sees each producer's DCBs in the order they were appended.
    for (int p = 0; p < kProducers; ++p) {
      DCB *previous = nullptr;
      for (DCB *d : list) {
        // Skips DCBs of other producers: consumers see the producers mixed, and only the order
        // within one producer is fixed.
        if (d < &dcbs[p * kPerProducer] || d >= &dcbs[(p + 1) * kPerProducer]) continue;
        EXPECT_TRUE(previous == nullptr || d > previous);
        previous = d;
      }
    }
  }
  // With no duplicates found above, 8000 distinct pointers mean that none was lost.
  EXPECT_EQ(seen.size(), dcbs.size());
  static const uint8_t zero[10] = {};
  EXPECT_EQ(std::memcmp(head, zero, sizeof zero), 0);
}

TEST(CopyBounded, CopiesAtMostNCharactersThenZero) {
  struct Case {
    const char *src;
    int32_t n;
    const char *expected;
  };
  // n counts characters without the zero: "ORVANTE" with 3 gives "ORV" and a zero, four bytes. A
  // null source gives the empty text, and an n of 100 does not read past the end of the source.
  const Case cases[] = {
      {"ORVANTE", 3, "ORV"}, {"ORVANTE", 7, "ORVANTE"}, {"ORVANTE", 100, "ORVANTE"}, {"", 5, ""},
      {"abc", 0, ""},        {nullptr, 5, ""}};
  for (const Case &c : cases) {
    char dst[16];
    // The filler makes a stray write visible: after "ORV" and its zero, dst[4] must still be 'x'.
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(CopyBounded(dst, c.src, c.n), dst);
    EXPECT_STREQ(dst, c.expected) << c.n;
    EXPECT_EQ(dst[std::strlen(c.expected) + 1], 'x') << "wrote past the zero byte";
  }
}

TEST(FailedDcbReport, CountsEveryReportUntilReset) {
  DCB dcb{};
  // The counter outlives a single test, so it is set to zero before counting.
  NVR_ResetFailedDcbCount();
  EXPECT_EQ(ReportFailedDcb(&dcb), 0);
  EXPECT_EQ(ReportFailedDcb(&dcb), 0);
  EXPECT_EQ(NVR_FailedDcbCount(), 2);
  NVR_ResetFailedDcbCount();
  EXPECT_EQ(NVR_FailedDcbCount(), 0);
}

}  // namespace
