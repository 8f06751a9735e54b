// Device notifications as a raw client sees them: adds and deletes and their
// refusals, the frames the device pushes (on change, cyclic, several stamps),
// the limit over all connections, notifications ending with their
// connection, the frame faults, silence, and the counts a test reads back.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "ProgramRun.h"
#include "SimFixture.h"

namespace plcsim_test {
namespace {

using Bytes = std::vector<uint8_t>;
using plcsim::AmsFrame;
using plcsim::NotificationFaultKind;

// These are ADS command ids; 8 is the one the device pushes by itself, so a frame with it can
// arrive between a request and its answer.
constexpr uint16_t kAdd = 6, kDelete = 7, kNotification = 8;
// ADS transmission modes as they go into the Add payload: 4 samples when the value changes, 3
// samples per cycle whether or not it changed.
constexpr uint32_t kOnChange = 4, kCyclic = 3;

// Reads little-endian by starting at the highest byte and shifting down: 34 12 00 00 gives 0x1234.
// There is no bounds check, so the caller must know that four bytes are there.
uint32_t U32At(const Bytes &b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
// The low word comes first on the wire. The high word is widened before the shift, because
// shifting a 32-bit value by 32 is undefined.
uint64_t U64At(const Bytes &b, size_t at) {
  return U32At(b, at) | (uint64_t{U32At(b, at + 4)} << 32);
}

// A notification payload as the client reads it, with what did not fit.
struct Sample {
  uint32_t Handle;
  Bytes Data;
};
// Declared and Samples.size() differ when a frame claims more samples than it carries, which is
// how the Truncated fault is recognised.
struct Stamp {
  uint64_t Time;
  uint32_t Declared;  // the sample count the stamp claims
  std::vector<Sample> Samples;
};
struct Stream {
  uint32_t Length = 0, DeclaredStamps = 0;
  std::vector<Stamp> Stamps;
  bool Overrun = false;  // a count or size runs past the end
};
// Walks the payload with one cursor: 8 bytes of length and stamp count, 12 bytes per stamp (time,
// sample count), 8 bytes per sample (handle, size) and then its data. One stamp with one 2-byte
// sample takes 8 + 12 + 8 + 2 = 30 bytes. It makes no expectations itself; broken input comes back
// as what could be read, with Overrun set.
Stream Decode(const Bytes &p) {
  Stream s;
  if (p.size() < 8) {
    s.Overrun = true;
    return s;
  }
  s.Length = U32At(p, 0);
  s.DeclaredStamps = U32At(p, 4);
  size_t at = 8;
  for (uint32_t i = 0; i < s.DeclaredStamps; ++i) {
    // A stamp whose 12-byte header does not fit is left out of Stamps, so DeclaredStamps can
    // exceed Stamps.size().
    if (at + 12 > p.size()) return s.Overrun = true, s;
    Stamp stamp{U64At(p, at), U32At(p, at + 8), {}};
    at += 12;
    for (uint32_t k = 0; k < stamp.Declared; ++k) {
      // The first test must stay in front: it makes sure the size field is there before U32At
      // reads it for the second test.
      if (at + 8 > p.size() || at + 8 + U32At(p, at + 4) > p.size()) {
        // The half-filled stamp is kept, so that a test can still look at the samples that did
        // arrive next to the count that was claimed.
        s.Stamps.push_back(stamp);
        return s.Overrun = true, s;
      }
      const uint32_t size = U32At(p, at + 4);
      stamp.Samples.push_back({U32At(p, at), Bytes(p.begin() + static_cast<long>(at) + 8,
                                                   p.begin() + static_cast<long>(at + 8 + size))});
      at += 8 + size;
    }
    s.Stamps.push_back(stamp);
  }
  // Bytes left over after the last stamp count as an overrun too. Overrun false therefore means
  // that the counts and sizes use up the payload exactly.
  if (at != p.size()) s.Overrun = true;
  return s;
}

// The six fields make 24 bytes; the remaining 16 are sent as zeros to reach the 40 bytes an Add
// request has. The ShortPayload refusal case sends the 24 bytes without this padding.
Bytes AddPayload(uint32_t group, uint32_t offset, uint32_t length, uint32_t mode, uint32_t maxDelay,
                 uint32_t cycle) {
  Bytes p = U32s({group, offset, length, mode, maxDelay, cycle});
  p.resize(40, 0);
  return p;
}

// Now in 100-ns intervals since 1601, from the test's own clock.
uint64_t FileTimeNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The constant is the distance from 1601 to the 1970 epoch in 100-ns units, and dividing
  // nanoseconds by 100 brings the clock to the same unit. The sum can be compared directly with a
  // stamp's Time.
  return 116444736000000000ull +
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

// Requests and pushed frames share one connection, so a notification may be read while a test
// waits for an answer. NextAnswer puts such frames into early_ and NextNotification takes them
// from there first. The helpers work with one outstanding request at a time, since answers are
// compared with the latest invoke_.
class NotificationTest : public SimFixture {
 protected:
  // Adds a notification on the fixture's client; returns the result and
  // stores the handle.
  int32_t Add(uint32_t offset, uint32_t length, uint32_t mode = kOnChange, uint32_t maxDelay = 0,
              uint32_t cycle = 10, uint32_t *handle = nullptr, RawClient *on = nullptr) {
    // Without a connection given, the fixture's own client is used. Both kinds of call draw from
    // the same invoke_ counter.
    RawClient &c = on ? *on : client;
    EXPECT_TRUE(c.Request(kAdd, ++invoke_, AddPayload(0x4020, offset, length, mode, maxDelay, cycle)));
    const AmsFrame answer = NextAnswer(c);
    EXPECT_EQ(answer.Payload.size(), 8u);
    // Keeps U32At from reading past a short answer; -1 then fails the caller's comparison as well.
    if (answer.Payload.size() < 8) return -1;
    // The handle is stored even if the device refused the add, so callers have to look at the
    // result before using it.
    if (handle) *handle = U32At(answer.Payload, 4);
    return ResultOf(answer);
  }
  // Goes out on the fixture's client, whichever connection the handle was added on. The test with
  // a second connection builds on that.
  int32_t Delete(uint32_t handle) {
    EXPECT_TRUE(client.Request(kDelete, ++invoke_, U32s({handle})));
    const AmsFrame answer = NextAnswer(client);
    EXPECT_EQ(answer.Payload.size(), 4u);
    return ResultOf(answer);
  }
  // The next answer (state flags 0x0005); notification frames before it are
  // kept for NextNotification.
  AmsFrame NextAnswer(RawClient &c) {
    for (;;) {
      AmsFrame frame;
      // A failed read ends the loop with a recorded failure and hands back the frame as it is, so
      // the caller goes on with whatever it holds.
      if (!c.ReadFrame(&frame)) {
        ADD_FAILURE() << "no answer";
        return frame;
      }
      if (frame.CommandId != kNotification) {
        EXPECT_EQ(frame.InvokeId, invoke_);
        EXPECT_EQ(frame.StateFlags, 0x0005);
        return frame;
      }
      // Frames are kept for the fixture's client alone. A notification that arrives on another
      // connection ahead of its answer is dropped here, as early_ does not say where a frame came
      // from.
      if (&c == &client) early_.push_back(frame);
    }
  }
  AmsFrame NextNotification(RawClient *on = nullptr) {
    // Kept frames are older than anything still on the wire, so they go first and in the order
    // they arrived. They belong to the fixture's client, hence the check that no other connection
    // was asked for.
    if (!on && !early_.empty()) {
      const AmsFrame frame = early_.front();
      early_.erase(early_.begin());
      return frame;
    }
    AmsFrame frame;
    EXPECT_TRUE((on ? *on : client).ReadFrame(&frame));
    EXPECT_EQ(frame.CommandId, kNotification);
    return frame;
  }
  // Reads the frames of the first n samples (the values at the adds).
  void TakeSamples(int n) {
    // Counting samples instead of frames makes the result independent of whether the values of
    // several adds share a frame or come one by one. The loop runs directly over the member of the
    // returned Stream, which keeps that temporary alive until the loop ends.
    while (n > 0) {
      for (const Stamp &stamp : NextStream().Stamps) n -= static_cast<int>(stamp.Samples.size());
    }
  }
  Stream NextStream() {
    const AmsFrame frame = NextNotification();
    const Stream s = Decode(frame.Payload);
    // The length field does not count its own four bytes: a 30-byte payload says 26.
    EXPECT_EQ(s.Length, frame.Payload.size() - 4);
    return s;
  }

  // Incremented before use, so the first request of a test has invoke id 1.
  uint32_t invoke_ = 0;
  std::vector<AmsFrame> early_;
};

TEST_F(NotificationTest, AddAnswersAHandleThenTheCurrentValueComesInARequestFrame) {
  // The bytes are given in wire order and come back in the sample in that same order.
  sim->WriteMemory(0x4020, 10, {0x34, 0x12});
  uint32_t handle = 0;
  // Taken before the add, so it is a lower bound for the stamp; the upper bound is read after the
  // frame has arrived.
  const uint64_t before = FileTimeNow();
  ASSERT_EQ(Add(10, 2, kOnChange, 0, 10, &handle), 0);
  EXPECT_NE(handle, 0u);
  const AmsFrame frame = NextNotification();
  // The device speaks as in its answers, but as a request nobody answers.
  EXPECT_EQ(frame.StateFlags, 0x0004);
  EXPECT_EQ(frame.ErrorCode, 0u);
  EXPECT_EQ(std::memcmp(frame.Source.NetId, kDevice.NetId, 6), 0);
  EXPECT_EQ(frame.Source.Port, kDevice.Port);
  EXPECT_EQ(std::memcmp(frame.Target.NetId, kClient.NetId, 6), 0);
  EXPECT_EQ(frame.Target.Port, kClient.Port);
  const Stream s = Decode(frame.Payload);
  EXPECT_FALSE(s.Overrun);
  EXPECT_EQ(s.Length, frame.Payload.size() - 4);
  ASSERT_EQ(s.Stamps.size(), 1u);
  ASSERT_EQ(s.Stamps[0].Samples.size(), 1u);
  EXPECT_EQ(s.Stamps[0].Samples[0].Handle, handle);
  EXPECT_EQ(s.Stamps[0].Samples[0].Data, (Bytes{0x34, 0x12}));
  EXPECT_GE(s.Stamps[0].Time, before - 10000000);  // within a second of the test's clock
  EXPECT_LE(s.Stamps[0].Time, FileTimeNow() + 10000000);
  EXPECT_EQ(sim->ActiveNotifications(), 1);
  const auto held = sim->Notifications();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Handle, handle);
  EXPECT_EQ(held[0].Connection, 1);
  EXPECT_EQ(held[0].IndexGroup, 0x4020u);
  EXPECT_EQ(held[0].IndexOffset, 10u);
  EXPECT_EQ(held[0].Length, 2u);
  EXPECT_EQ(held[0].Mode, kOnChange);
  EXPECT_EQ(held[0].CycleTimeMs, 10u);
  // The pushed notification does not show up among the requests: one Add is on record.
  const auto requests = sim->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].CommandId, kAdd);
  EXPECT_EQ(requests[0].IndexOffset, 10u);
  EXPECT_EQ(requests[0].ReadLength, 2u);
}

TEST_F(NotificationTest, OnChangeSendsChangesOnlyWhetherTheTestOrAClientWriteMadeThem) {
  uint32_t handle = 0;
  ASSERT_EQ(Add(0, 2, kOnChange, 0, 10, &handle), 0);
  NextNotification();                   // the value at the add
  EXPECT_TRUE(client.Silent(300));      // no change, no frame
  sim->WriteMemory(0x4020, 4, {9, 9});  // outside the range
  EXPECT_TRUE(client.Silent(300));
  // One byte of the range 0 to 1 changes, yet the sample carries the whole range: the untouched
  // byte 0 and then 0x77.
  sim->WriteMemory(0x4020, 1, {0x77});
  Stream s = NextStream();
  ASSERT_EQ(s.Stamps.size(), 1u);
  EXPECT_EQ(s.Stamps[0].Samples[0].Data, (Bytes{0, 0x77}));
  // A client's write: its answer, then the change.
  ASSERT_TRUE(client.Request(3, ++invoke_, WritePayload(0x4020, 0, {5, 6})));
  // NextAnswer sets the change aside should it be read before the answer, and NextStream then
  // finds it in early_.
  EXPECT_EQ(ResultOf(NextAnswer(client)), 0);
  s = NextStream();
  ASSERT_EQ(s.Stamps.size(), 1u);
  EXPECT_EQ(s.Stamps[0].Samples[0].Handle, handle);
  EXPECT_EQ(s.Stamps[0].Samples[0].Data, (Bytes{5, 6}));
}

// The memory is written once before the add, so the repeated frames can come from the cycle alone
// and not from a change.
TEST_F(NotificationTest, CyclicModeSendsEveryCycleWithRisingStamps) {
  sim->WriteMemory(0x4020, 0, {1});
  ASSERT_EQ(Add(0, 1, kCyclic, 0, 20), 0);
  uint64_t last = 0;
  for (int i = 0; i < 4; ++i) {
    const Stream s = NextStream();
    ASSERT_EQ(s.Stamps.size(), 1u);
    EXPECT_EQ(s.Stamps[0].Samples[0].Data, Bytes{1});
    EXPECT_GT(s.Stamps[0].Time, last);
    last = s.Stamps[0].Time;
  }
}

TEST_F(NotificationTest, SamplesDueTogetherShareAFrameAsStamps) {
  // A max delay holds the samples back: each cycle's sample is its own stamp
  // in one frame sent when the first one is due.
  ASSERT_EQ(Add(0, 1, kCyclic, 600, 20), 0);
  Stream s = NextStream();
  EXPECT_FALSE(s.Overrun);
  EXPECT_GT(s.Stamps.size(), 1u);
  EXPECT_EQ(s.DeclaredStamps, s.Stamps.size());
  for (size_t i = 1; i < s.Stamps.size(); ++i) EXPECT_GT(s.Stamps[i].Time, s.Stamps[i - 1].Time);
  for (const Stamp &stamp : s.Stamps) EXPECT_EQ(stamp.Samples.size(), 1u);
}

TEST_F(NotificationTest, NotificationsOfOneCycleChangedAtOnceShareAStamp) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(Add(0, 2, kOnChange, 0, 10, &a), 0);
  ASSERT_EQ(Add(2, 2, kOnChange, 0, 10, &b), 0);
  // The values at the two adds may come in one frame or in two. They have to be out of the way,
  // and the line quiet, before the write whose frame is examined.
  TakeSamples(2);
  EXPECT_TRUE(client.Silent(100));
  // A single write covers both ranges, bytes 0 to 1 and 2 to 3, so both changes are there for the
  // same cycle. The samples are expected in the order of the adds.
  sim->WriteMemory(0x4020, 0, {1, 2, 3, 4});
  const Stream s = NextStream();
  ASSERT_EQ(s.Stamps.size(), 1u);
  ASSERT_EQ(s.Stamps[0].Samples.size(), 2u);
  EXPECT_EQ(s.Stamps[0].Samples[0].Handle, a);
  EXPECT_EQ(s.Stamps[0].Samples[0].Data, (Bytes{1, 2}));
  EXPECT_EQ(s.Stamps[0].Samples[1].Handle, b);
  EXPECT_EQ(s.Stamps[0].Samples[1].Data, (Bytes{3, 4}));
}

TEST_F(NotificationTest, DeleteEndsTheSamplesAndAHandleNotHeldIsRefused) {
  uint32_t handle = 0;
  ASSERT_EQ(Add(0, 2, kOnChange, 0, 10, &handle), 0);
  NextNotification();
  EXPECT_EQ(Delete(handle), 0);
  EXPECT_EQ(sim->ActiveNotifications(), 0);
  sim->WriteMemory(0x4020, 0, {1, 1});
  EXPECT_TRUE(client.Silent(300));
  // The handle was valid until the delete above; a second delete of it is refused like that of a
  // number not handed out.
  EXPECT_EQ(Delete(handle), plcsim::kAdsNotifyHandleInvalid);
  EXPECT_EQ(Delete(0x12345), plcsim::kAdsNotifyHandleInvalid);
  // Another connection's handle is not this connection's to delete.
  RawClient other;
  ASSERT_TRUE(other.Connect(sim->Port()));
  uint32_t theirs = 0;
  ASSERT_EQ(Add(0, 2, kOnChange, 0, 10, &theirs, &other), 0);
  // The handle exists on the device but belongs to the other connection. The refusal must leave it
  // in place, which the count of 1 below confirms.
  EXPECT_EQ(Delete(theirs), plcsim::kAdsNotifyHandleInvalid);
  EXPECT_EQ(sim->ActiveNotifications(), 1);
  const auto records = sim->Requests();
  // Record 0 is the first Add, so record 1 is the delete that succeeded.
  EXPECT_EQ(records[1].CommandId, kDelete);
  EXPECT_EQ(records[1].NotificationHandle, handle);
  // A Delete without its handle.
  ASSERT_TRUE(client.Request(kDelete, ++invoke_, {}));
  EXPECT_EQ(ResultOf(NextAnswer(client)), plcsim::kAdsInvalidSize);
}

// Payload holds raw bytes, so a case can send a malformed request as well as a well-formed one.
// Name becomes part of the test's name and therefore has to be unique and made of letters and
// digits.
struct AddRefusal {
  const char *Name;
  Bytes Payload;
  int32_t Result;
};
class AddRefusalTest : public NotificationTest, public ::testing::WithParamInterface<AddRefusal> {};

// The refused range is set up for all cases, but only the two RefusedRange cases touch it. An
// answer with handle zero, no held notification and a quiet line together show that nothing was
// left behind by the refusal.
TEST_P(AddRefusalTest, IsAnsweredWithTheResultAndHandleZeroAndHoldsNothing) {
  sim->RefuseNotifications(0x4020, 100, 199, 1793);
  ASSERT_TRUE(client.Request(kAdd, ++invoke_, GetParam().Payload));
  const AmsFrame answer = NextAnswer(client);
  ASSERT_EQ(answer.Payload.size(), 8u);
  EXPECT_EQ(ResultOf(answer), GetParam().Result);
  EXPECT_EQ(U32At(answer.Payload, 4), 0u);
  EXPECT_EQ(sim->ActiveNotifications(), 0);
  EXPECT_TRUE(client.Silent(100));
}

// The last cases test edges. An add at 65535 with length 2 needs byte 65536 too. Offset 198 with
// length 4 covers 198 to 201 and meets the refused range at its end; offset 99 with length 2
// covers 99 and 100 and meets it at its start. One shared byte is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddRefusalTest,
    ::testing::Values(
        AddRefusal{"ShortPayload", U32s({0x4020, 0, 2, kOnChange, 0, 10}), plcsim::kAdsInvalidSize},
        AddRefusal{"ClientCycleMode", AddPayload(0x4020, 0, 2, 1, 0, 10), plcsim::kAdsTransModeNotSupported},
        AddRefusal{"NoTransmission", AddPayload(0x4020, 0, 2, 0, 0, 10), plcsim::kAdsTransModeNotSupported},
        AddRefusal{"ZeroLength", AddPayload(0x4020, 0, 0, kOnChange, 0, 10), plcsim::kAdsInvalidSize},
        AddRefusal{"UnknownGroup", AddPayload(0x4021, 0, 2, kOnChange, 0, 10), plcsim::kAdsInvalidIndexGroup},
        AddRefusal{"BeyondTheArea", AddPayload(0x4020, 65535, 2, kOnChange, 0, 10),
                   plcsim::kAdsInvalidIndexOffset},
        AddRefusal{"RefusedRangeEnd", AddPayload(0x4020, 198, 4, kOnChange, 0, 10), 1793},
        AddRefusal{"RefusedRangeStart", AddPayload(0x4020, 99, 2, kOnChange, 0, 10), 1793}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(NotificationTest, RefusedRangesAndQueuedFaultsLeaveOtherAddsAlone) {
  sim->RefuseNotifications(0x4020, 100, 199, 1793);
  // Bytes 98 to 99 end just before the refused range and bytes 200 to 201 begin just after it, so
  // both adds pass.
  EXPECT_EQ(Add(98, 2), 0);
  EXPECT_EQ(Add(200, 2), 0);
  // Result 0 takes the refusal back, so an add inside the former range now succeeds.
  sim->RefuseNotifications(0x4020, 100, 199, 0);
  EXPECT_EQ(Add(150, 2), 0);
  plcsim::Fault refused;
  refused.AdsError = 1808;
  sim->QueueFault(refused);
  EXPECT_EQ(Add(0, 2), 1808);
  // The adds at 98, 200 and 150 are held; the one that met the queued fault is not.
  EXPECT_EQ(sim->ActiveNotifications(), 3);
}

// A device that holds two notifications at most.
class LimitTest : public NotificationTest {
 protected:
  // The limit goes into config before the base SetUp runs, and a derived fixture has to keep that
  // order.
  void SetUp() override {
    config.MaxNotifications = 2;
    NotificationTest::SetUp();
  }
};

TEST_F(LimitTest, CountsEveryConnectionAndFreesWithDeletesAndClosedConnections) {
  RawClient other;
  ASSERT_TRUE(other.Connect(sim->Port()));
  uint32_t first = 0;
  EXPECT_EQ(Add(0, 2, kOnChange, 0, 10, &first), 0);
  EXPECT_EQ(Add(2, 2, kOnChange, 0, 10, nullptr, &other), 0);
  // Each connection holds one notification, so the limit of 2 is reached for the device as a whole
  // and both connections are refused.
  EXPECT_EQ(Add(4, 2), 1814);
  EXPECT_EQ(Add(4, 2, kOnChange, 0, 10, nullptr, &other), 1814);
  EXPECT_EQ(Delete(first), 0);
  EXPECT_EQ(Add(4, 2), 0);
  other.Close();  // its notification ends with it
  // The device learns of the close in its own time. Without this wait the next add could still
  // meet the old count of 2 and be refused.
  EXPECT_TRUE(sim->WaitForActiveNotifications(1, kWaitMs));
  EXPECT_EQ(Add(6, 2), 0);
  EXPECT_EQ(sim->Notifications().size(), 2u);
  client.Close();
  EXPECT_TRUE(sim->WaitForActiveNotifications(0, kWaitMs));
  EXPECT_TRUE(sim->Notifications().empty());
}

class LimitCodeTest : public NotificationTest {
 protected:
  // A maximum of 0 means that no notification is accepted, not that there is no limit: the very
  // first add is refused.
  void SetUp() override {
    config.MaxNotifications = 0;
    config.NotificationLimitError = 1812;
    NotificationTest::SetUp();
  }
};

TEST_F(LimitCodeTest, RefusesWithTheConfiguredResult) {
  EXPECT_EQ(Add(0, 2), 1812);
}

// A frame fault, queued for the next sending; the change that triggers it
// is 0x4020:0 from 0x0000 to 0x0201.
struct NotificationFrameFault {
  const char *Name;
  NotificationFaultKind Kind;
};
class NotificationFrameFaultTest : public NotificationTest,
                                   public ::testing::WithParamInterface<NotificationFrameFault> {};

TEST_P(NotificationFrameFaultTest, ShowsInTheNextFrameOnly) {
  uint32_t handle = 0;
  ASSERT_EQ(Add(0, 2, kOnChange, 0, 10, &handle), 0);
  NextNotification();
  // Queued after the value at the add has been read; earlier, the fault could have struck that
  // frame instead of the change.
  sim->QueueNotificationFault(GetParam().Kind);
  sim->WriteMemory(0x4020, 0, {1, 2});
  const AmsFrame frame = NextNotification();
  const Stream s = Decode(frame.Payload);
  // The AMS frame and the length field always agree with the bytes sent.
  EXPECT_EQ(frame.DataLength, frame.Payload.size());
  EXPECT_EQ(s.Length, frame.Payload.size() - 4);
  ASSERT_EQ(s.Stamps.size(), 1u);
  const Stamp &stamp = s.Stamps[0];
  switch (GetParam().Kind) {
    // The foreign sample is put in front of the real one, so a client has to skip it by its size
    // to reach the data of its own handle.
    case NotificationFaultKind::UnknownHandle:
      EXPECT_FALSE(s.Overrun);
      ASSERT_EQ(stamp.Samples.size(), 2u);
      EXPECT_EQ(stamp.Samples[0].Handle, plcsim::kUnknownNotificationHandle);
      EXPECT_EQ(stamp.Samples[0].Data, (Bytes{0xEE, 0xEE}));
      EXPECT_EQ(stamp.Samples[1].Handle, handle);
      EXPECT_EQ(stamp.Samples[1].Data, (Bytes{1, 2}));
      break;
    // The size field grows along with the data, so the frame decodes without an overrun and the
    // fault shows in the sample's length alone.
    case NotificationFaultKind::WrongSampleSize:
      EXPECT_FALSE(s.Overrun);
      ASSERT_EQ(stamp.Samples.size(), 1u);
      EXPECT_EQ(stamp.Samples[0].Data, (Bytes{1, 2, 0xEE}));
      break;
    // The stamp claims two samples but the payload ends after one. The AMS length fits the bytes
    // sent, so nothing but the sample count gives the fault away.
    case NotificationFaultKind::Truncated:
      EXPECT_TRUE(s.Overrun);
      EXPECT_EQ(stamp.Declared, 2u);
      ASSERT_EQ(stamp.Samples.size(), 1u);
      EXPECT_EQ(stamp.Samples[0].Data, (Bytes{1, 2}));
      break;
    default:  // GiveUp
      EXPECT_FALSE(s.Overrun);
      ASSERT_EQ(stamp.Samples.size(), 1u);
      EXPECT_EQ(stamp.Samples[0].Handle, handle);
      EXPECT_TRUE(stamp.Samples[0].Data.empty());
      EXPECT_EQ(sim->ActiveNotifications(), 0);
      sim->WriteMemory(0x4020, 0, {3, 4});
      EXPECT_TRUE(client.Silent(300));
      EXPECT_EQ(Delete(handle), plcsim::kAdsNotifyHandleInvalid);
      // After giving up, the notification is gone and a further change sends nothing, so the check
      // below for the next change does not apply.
      return;
  }
  // The fault was for one frame: the next change comes as usual.
  sim->WriteMemory(0x4020, 0, {3, 4});
  const Stream next = NextStream();
  EXPECT_FALSE(next.Overrun);
  ASSERT_EQ(next.Stamps.size(), 1u);
  ASSERT_EQ(next.Stamps[0].Samples.size(), 1u);
  EXPECT_EQ(next.Stamps[0].Samples[0].Handle, handle);
  EXPECT_EQ(next.Stamps[0].Samples[0].Data, (Bytes{3, 4}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationFrameFaultTest,
    ::testing::Values(NotificationFrameFault{"UnknownHandle", NotificationFaultKind::UnknownHandle},
                      NotificationFrameFault{"WrongSampleSize", NotificationFaultKind::WrongSampleSize},
                      NotificationFrameFault{"Truncated", NotificationFaultKind::Truncated},
                      NotificationFrameFault{"GiveUp", NotificationFaultKind::GiveUp}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(NotificationTest, AStandingFaultHitsEveryNthSending) {
  ASSERT_EQ(Add(0, 1, kOnChange, 0, 10), 0);
  NextNotification();
  // The count starts here, after the first value was read. With 2, the writes of 1 and 3 give one
  // byte and those of 2 and 4 give two. Reading a frame after each write keeps the writes from
  // merging into one sending.
  sim->SetNotificationFault(NotificationFaultKind::WrongSampleSize, 2);
  for (uint8_t v = 1; v <= 4; ++v) {
    sim->WriteMemory(0x4020, 0, {v});
    const Stream s = NextStream();
    ASSERT_EQ(s.Stamps.size(), 1u);
    EXPECT_EQ(s.Stamps[0].Samples[0].Data.size(), v % 2 == 0 ? 2u : 1u) << int(v);
  }
  sim->SetNotificationFault(NotificationFaultKind::None);
  sim->WriteMemory(0x4020, 0, {9});
  EXPECT_EQ(NextStream().Stamps[0].Samples[0].Data, Bytes{9});
}

TEST_F(NotificationTest, MutedTheDeviceSaysNothingAndSendsTheChangeOnceItSpeaksAgain) {
  uint32_t handle = 0;
  ASSERT_EQ(Add(0, 2, kOnChange, 0, 10, &handle), 0);
  NextNotification();
  sim->MuteNotifications(true);
  sim->WriteMemory(0x4020, 0, {7, 7});
  EXPECT_TRUE(client.Silent(300));
  // Adds and deletes are still answered.
  uint32_t second = 0;
  // Adding and deleting while muted leaves no sample behind for the second handle; the frame after
  // unmuting begins with the first one.
  EXPECT_EQ(Add(4, 2, kOnChange, 0, 10, &second), 0);
  EXPECT_EQ(Delete(second), 0);
  EXPECT_TRUE(client.Silent(100));
  sim->MuteNotifications(false);
  const Stream s = NextStream();
  ASSERT_EQ(s.Stamps.size(), 1u);
  EXPECT_EQ(s.Stamps[0].Samples[0].Handle, handle);
  EXPECT_EQ(s.Stamps[0].Samples[0].Data, (Bytes{7, 7}));
}

TEST_F(NotificationTest, GiveUpNotificationSendsASampleWithoutDataForThatHandle) {
  uint32_t kept = 0, given = 0;
  ASSERT_EQ(Add(0, 2, kOnChange, 0, 10, &kept), 0);
  ASSERT_EQ(Add(2, 2, kOnChange, 0, 10, &given), 0);
  TakeSamples(2);
  // A handle that is not held returns false.
  EXPECT_FALSE(sim->GiveUpNotification(0x12345));
  ASSERT_TRUE(sim->GiveUpNotification(given));
  const Stream s = NextStream();
  ASSERT_EQ(s.Stamps.size(), 1u);
  ASSERT_EQ(s.Stamps[0].Samples.size(), 1u);
  EXPECT_EQ(s.Stamps[0].Samples[0].Handle, given);
  EXPECT_TRUE(s.Stamps[0].Samples[0].Data.empty());
  EXPECT_EQ(sim->ActiveNotifications(), 1);
  sim->WriteMemory(0x4020, 0, {1, 2, 3, 4});
  const Stream next = NextStream();
  // The write also changes bytes 2 to 3, but their notification was given up, so a single sample
  // for the kept one is left.
  ASSERT_EQ(next.Stamps[0].Samples.size(), 1u);
  EXPECT_EQ(next.Stamps[0].Samples[0].Handle, kept);
}

TEST_F(NotificationTest, TheFirstSampleWaitsBehindADelayedAddAnswer) {
  plcsim::Fault late;
  late.DelayMs = 300;
  sim->QueueFault(late);
  ASSERT_TRUE(client.Request(kAdd, ++invoke_, AddPayload(0x4020, 0, 2, kOnChange, 0, 10)));
  AmsFrame first, second;
  // Reads the raw frames, because NextAnswer would set an early notification aside and hide a
  // wrong order.
  ASSERT_TRUE(client.ReadFrame(&first));
  EXPECT_EQ(first.CommandId, kAdd);  // the answer that names the handle comes first
  ASSERT_EQ(first.Payload.size(), 8u);
  ASSERT_TRUE(client.ReadFrame(&second));
  ASSERT_EQ(second.CommandId, kNotification);
  const Stream s = Decode(second.Payload);
  ASSERT_EQ(s.Stamps.size(), 1u);
  EXPECT_EQ(s.Stamps[0].Samples[0].Handle, U32At(first.Payload, 4));
}

TEST_F(NotificationTest, ADeviceThatDropsItsConnectionsEndsTheirNotifications) {
  ASSERT_EQ(Add(0, 2), 0);
  ASSERT_EQ(Add(2, 2), 0);
  EXPECT_EQ(sim->ActiveNotifications(), 2);
  sim->DropConnections();
  EXPECT_TRUE(sim->WaitForActiveNotifications(0, kWaitMs));
  EXPECT_TRUE(sim->Notifications().empty());
  // A new connection starts with none and gets new handles.
  RawClient again;
  ASSERT_TRUE(again.Connect(sim->Port()));
  uint32_t handle = 0;
  ASSERT_EQ(Add(0, 2, kOnChange, 0, 10, &handle, &again), 0);
  // Relies on handles counting up from 1 for the device as a whole: the two adds before the drop
  // took 1 and 2, and they are not handed out again.
  EXPECT_GT(handle, 2u);
  EXPECT_EQ(sim->ActiveNotifications(), 1);
}

TEST_F(NotificationTest, TrafficCountsWhatTheClientSawOnTheWire) {
  const plcsim::TrafficCounts before = sim->Traffic();
  EXPECT_EQ(before.FramesReceived, 0u);
  uint32_t handle = 0;
  ASSERT_EQ(Add(0, 2, kOnChange, 0, 10, &handle), 0);  // 38 + 40 in, 38 + 8 out
  const AmsFrame first = NextNotification();
  sim->WriteMemory(0x4020, 0, {1, 0});
  const AmsFrame second = NextNotification();
  // Lets the device's counts catch up with the frames the client has already read.
  ASSERT_TRUE(sim->WaitForNotificationFrames(2, kWaitMs));
  const plcsim::TrafficCounts after = sim->Traffic();
  EXPECT_EQ(after.FramesReceived, 1u);
  EXPECT_EQ(after.BytesReceived, 78u);
  EXPECT_EQ(after.NotificationFrames, 2u);
  EXPECT_EQ(after.NotificationSamples, 2u);
  // 46 is the Add answer, 38 bytes of headers and 8 of payload. TcpLength leaves out the 6-byte
  // header in front of it, so 6 is added for each notification frame.
  EXPECT_EQ(after.BytesSent, 46u + first.TcpLength + 6 + second.TcpLength + 6);
}

TEST_F(NotificationTest, ManyNotificationsSpreadOverFramesOfBoundedSize) {
  // 500 samples of 40 bytes, all due at once once the device speaks, do not
  // fit one frame.
  sim->MuteNotifications(true);
  for (uint32_t i = 0; i < 500; ++i) {
    // All requests are sent before an answer is read. NextAnswer would not do here, as it compares
    // with the latest invoke id, which is 500 by then. Muting keeps notifications from mixing with
    // the answers.
    ASSERT_TRUE(client.Request(kAdd, ++invoke_, AddPayload(0x4020, 40 * i, 40, kOnChange, 0, 50)));
  }
  for (uint32_t i = 0; i < 500; ++i) {
    AmsFrame frame;
    ASSERT_TRUE(client.ReadFrame(&frame));
    ASSERT_EQ(frame.CommandId, kAdd);
    ASSERT_EQ(ResultOf(frame), 0);
  }
  sim->MuteNotifications(false);
  size_t samples = 0, frames = 0;
  // One more than the number of adds, so that handles up to 500 can be used as the index directly.
  std::vector<bool> seen(501, false);
  while (samples < 500) {
    AmsFrame frame;
    ASSERT_TRUE(client.ReadFrame(&frame));
    ASSERT_EQ(frame.CommandId, kNotification);
    // The samples need at least 500 * (8 + 40) = 24000 bytes, so a bound of 16384 forces more than
    // one frame.
    EXPECT_LE(frame.Payload.size(), 16384u);
    ++frames;
    const Stream s = Decode(frame.Payload);
    ASSERT_FALSE(s.Overrun);
    for (const Stamp &stamp : s.Stamps) {
      for (const Sample &sample : stamp.Samples) {
        ASSERT_LE(sample.Handle, 500u);
        EXPECT_FALSE(seen[sample.Handle]);
        seen[sample.Handle] = true;
        ++samples;
      }
    }
  }
  EXPECT_EQ(samples, 500u);
  EXPECT_GT(frames, 1u);
  EXPECT_LT(frames, 10u);  // many samples per frame
  EXPECT_EQ(sim->ActiveNotifications(), 500);
  client.Close();
  EXPECT_TRUE(sim->WaitForActiveNotifications(0, kWaitMs));
}

#if !defined(_WIN32)
// The program with its notification options and the mute commands.
TEST(PlcSimProgram, NotificationOptionsAndCommandsShowOnTheWire) {
  ProgramRun program;
  ASSERT_TRUE(
      program.Start("--port 0 --max-notifications 2:1802 --refuse-notifications 1793@0x4020:100 "
                    "--notification-fault wrong-size:2 --mute-notifications"));
  std::string line = program.Line();
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &port), 1) << line;

  RawClient client;
  ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
  uint32_t invoke = 0;
  // Expects the next frame to be the answer, which works because the program starts muted.
  auto add = [&](uint32_t offset, uint32_t *handle) {
    EXPECT_TRUE(client.Request(kAdd, ++invoke, AddPayload(0x4020, offset, 1, kOnChange, 0, 10)));
    AmsFrame frame;
    EXPECT_TRUE(client.ReadFrame(&frame));
    EXPECT_EQ(frame.CommandId, kAdd);
    if (handle && frame.Payload.size() >= 8) *handle = U32At(frame.Payload, 4);
    return ResultOf(frame);
  };
  uint32_t handle = 0;
  // A refused add takes no place under the limit: two more succeed after it, and the fourth is the
  // one that exceeds the maximum of 2.
  EXPECT_EQ(add(100, nullptr), 1793);
  EXPECT_EQ(add(0, &handle), 0);
  EXPECT_EQ(add(1, nullptr), 0);
  EXPECT_EQ(add(2, nullptr), 1802);
  EXPECT_TRUE(client.Silent(200));  // muted
  program.Command("unmute");
  EXPECT_FALSE(program.Line().empty());
  // The first sending (the values at the adds) is as usual, the second (a
  // client's write) carries a sample one byte too long.
  AmsFrame frame;
  int samples = 0;
  // The fault counts sendings, so both values have to leave in the first one; a second sending
  // would already carry the long sample.
  while (samples < 2) {
    ASSERT_TRUE(client.ReadFrame(&frame));
    ASSERT_EQ(frame.CommandId, kNotification);
    for (const Stamp &stamp : Decode(frame.Payload).Stamps) {
      for (const Sample &sample : stamp.Samples) {
        EXPECT_EQ(sample.Data.size(), 1u);
        ++samples;
      }
    }
  }
  ASSERT_TRUE(client.Request(3, ++invoke, WritePayload(0x4020, 0, {5})));
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.CommandId, 3);
  ASSERT_TRUE(client.ReadFrame(&frame));
  ASSERT_EQ(frame.CommandId, kNotification);
  const Stream s = Decode(frame.Payload);
  ASSERT_EQ(s.Stamps.size(), 1u);
  EXPECT_EQ(s.Stamps[0].Samples[0].Handle, handle);
  EXPECT_EQ(s.Stamps[0].Samples[0].Data, (Bytes{5, 0xEE}));
  program.Command("status");
  line = program.Line();
  EXPECT_NE(line.find("2 notification(s), "), std::string::npos) << line;
  // The four adds used invoke ids 1 to 4 and the write 5, so this delete is the invoke 6 looked
  // for in the log.
  EXPECT_TRUE(client.Request(kDelete, ++invoke, U32s({handle})));
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(ResultOf(frame), 0);
  EXPECT_EQ(program.Quit(), 0);

  const std::string text = program.Log();
  EXPECT_NE(text.find("conn 1: AddNotification invoke 1 from 192.168.0.9.1.1:32905 to 10.1.2.3.1.1:851 "
                      "group 0x4020 offset 100 read 1 write 0"),
            std::string::npos)
      << text;
  // A delete carries a handle and no range, so group, offset and lengths are logged as zero and
  // the handle follows them.
  EXPECT_NE(text.find("DeleteNotification invoke 6 from 192.168.0.9.1.1:32905 to 10.1.2.3.1.1:851 "
                      "group 0x0 offset 0 read 0 write 0 handle " +
                      std::to_string(handle)),
            std::string::npos)
      << text;
}
#endif

}  // namespace
}  // namespace plcsim_test
