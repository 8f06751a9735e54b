// Unit open (command 3) and the request queues (AppendDCB through Driver) on a
// port placed by hand, so queued requests stay where they were put; and the
// unit open on a port opened for real.
#include "PortsFixture.h"
#include "Queues.h"
#include "Statistics.h"

namespace porttests {
namespace {

// Drives requests into a hand-placed port and checks where each one lands: on a unit's control
// queue, on its data queue, or answered at once with an error. Send and OpenUnit pass a request to
// the driver through the host and keep it in the fixture; the tests then read the queues, the unit
// records, the port's request counter and the completion counts. A queued request shows as Busy 1
// with no completion, a refused one as exactly one completion with an error. The last test uses
// ports that are really opened, where the driver itself has to complete an open that no router
// answers.
constexpr int kManualIndex = 200;

class QueuesTest : public PortsTest {
 protected:
  // The port gets four unit records, so 0 to 3 are usable indexes and 4 is the first one outside.
  QueuesTest() : requests_(), manual_(kManualIndex, 4) {}

  // The requests are kept by the fixture: queued ones must outlive the port's queues.
  Request *Send(int8_t cmd, int16_t unitIndex, int32_t unitType) {
    // The queues hold pointers to the DCBs, so each request sits behind its own pointer and keeps
    // its address when the vector grows.
    requests_.push_back(std::make_unique<Request>(cmd, manual_.Index(), unitIndex));
    Request *request = requests_.back().get();
    (*request)->UnitType = unitType;
    (*request)->UnitAddress = 10;
    (*request)->UnitCount = 4;
    (*request)->BitWidth = 16;
    // The driver picks the queue during this call, so every field has to be set before it.
    host_.Call(request->Dcb());
    return request;
  }
  Request *OpenUnit(const std::string &name, const std::string &address) {
    requests_.push_back(host_.OpenUnit(manual_.Index(), name, address));
    return requests_.back().get();
  }
  uint32_t DcbRequests() const { return manual_.Port()->Statistics.Values[kStatDcbRequests]; }

  // Must stay declared above manual_: members are destroyed in reverse order, and the port's
  // queues still point at these requests.
  std::vector<std::unique_ptr<Request>> requests_;
  ManualPort manual_;  // destroyed before the requests
};

enum class Where { Refused, Control, Data };

// One request and the place it must end up in; error is 0 for the rows that are queued.
struct SelectionCase {
  const char *label;
  int8_t cmd;
  int16_t unitIndex;  // units 0 and 1 are open; 4 is UnitSlots
  int32_t unitType;
  Where where;
  int32_t error;
};

std::ostream &operator<<(std::ostream &out, const SelectionCase &c) {
  return out << c.label;
}

// Types 0 to 11 pass for reads and writes, while the device version and name types pass for reads
// alone. The unit is checked before the command: command 20 gives 15 on open unit 0 but 33 on unit
// 2, which is not open.
const SelectionCase kSelection[] = {
    {"ReadType0", 4, 0, 0, Where::Data, 0},
    {"ReadType11", 4, 0, 11, Where::Data, 0},
    {"ReadType12", 4, 0, 12, Where::Refused, 15},
    {"ReadTypeMinus1", 4, 0, -1, Where::Refused, 15},
    {"ReadDeviceVersion", 4, 0, DeviceVersionType, Where::Control, 0},
    {"ReadDeviceName", 4, 1, DeviceNameType, Where::Control, 0},
    {"WriteType11", 5, 0, 11, Where::Data, 0},
    {"WriteType12", 5, 0, 12, Where::Refused, 15},
    {"WriteDeviceVersion", 5, 0, DeviceVersionType, Where::Refused, 15},
    {"WriteDeviceName", 5, 0, DeviceNameType, Where::Refused, 15},
    {"Command17AnyType", 17, 0, 12345, Where::Control, 0},
    {"Command20", 20, 0, 0, Where::Refused, 15},
    {"Command21", 21, 0, 0, Where::Refused, 15},
    {"UnitNotOpenCommand20", 20, 2, 0, Where::Refused, 33},
    {"UnitNotOpenRead", 4, 3, 0, Where::Refused, 33},
    {"UnitIndexNegative", 4, -1, 0, Where::Refused, 33},
    {"UnitIndexAtUnitSlots", 4, 4, 0, Where::Refused, 33},
    {"UnitIndexFarOut", 5, 32767, 0, Where::Refused, 33},
};

class SelectionTest : public QueuesTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, QueuesOrRefusesAndCountsEveryDcb) {
  const SelectionCase &c = GetParam();
  manual_.TakeUnit(0, 851);
  manual_.TakeUnit(1, 852);
  // Taken before the call, so that the queued time can be bracketed between this and a clock
  // reading made afterwards.
  const uint32_t before = standin::HostNow();
  auto request = Send(c.cmd, c.unitIndex, c.unitType);
  DCB *dcb = request->Dcb();
  // Refused requests count too, so the counter stands at 1 for every row of the table.
  EXPECT_EQ(DcbRequests(), 1u);
  EXPECT_GE(request->QueuedTime(), before);
  EXPECT_LE(request->QueuedTime(), standin::HostNow());
  // The unary plus makes a plain value of the field, so the macro binds no reference to it and
  // prints small integers as numbers.
  EXPECT_EQ(+dcb->DriverError, c.error);
  if (c.where == Where::Refused) {
    EXPECT_EQ(CompletionTracker::Count(dcb), 1);
    EXPECT_EQ(CompletionTracker::BusySeen(dcb), 0);
    EXPECT_EQ(+dcb->HostStatus, kHostStatusFailed);
    // Looks through all four units, because a refused request must not be left on any queue, not
    // even that of another unit.
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(QueueContents(manual_.Unit(i)->ControlQueue).empty());
      EXPECT_TRUE(QueueContents(manual_.Unit(i)->DataQueue).empty());
    }
    return;
  }
  EXPECT_EQ(CompletionTracker::Count(dcb), 0);
  EXPECT_EQ(+dcb->Busy, 1);
  UnitContext *unit = manual_.Unit(c.unitIndex);
  const std::vector<DCB *> expected{dcb};
  // Comparing whole contents also catches a request that was queued twice or put on both queues.
  EXPECT_EQ(QueueContents(unit->ControlQueue), c.where == Where::Control ? expected : std::vector<DCB *>());
  EXPECT_EQ(QueueContents(unit->DataQueue), c.where == Where::Data ? expected : std::vector<DCB *>());
}

INSTANTIATE_TEST_SUITE_P(Table, SelectionTest, ::testing::ValuesIn(kSelection),
                         [](const ::testing::TestParamInfo<SelectionCase> &info) {
                           return info.param.label;
                         });

TEST_F(QueuesTest, ReadsKeepTheirOrderAndAreTraced) {
  manual_.TakeUnit(0, 851);
  auto a = Send(4, 0, 8);
  auto b = Send(4, 0, 2);
  auto c = Send(4, 0, 11);
  // Type 12 is one past the last data type. It is refused between no other changes to the queue,
  // yet it counts as the fourth request and leaves both an accept and a reply line in the trace.
  auto refused = Send(4, 0, 12);
  EXPECT_EQ(QueueContents(manual_.Unit(0)->DataQueue), (std::vector<DCB *>{a->Dcb(), b->Dcb(), c->Dcb()}));
  EXPECT_EQ(DcbRequests(), 4u);

  char accepted[256], reply[256];
  // The trace shows a DCB address as eight hex digits, so only the low 32 bits are compared on a
  // 64-bit build.
  const unsigned address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(refused->Dcb()));
  std::snprintf(
      accepted, sizeof accepted,
      "AppendDCB -> DCB: 0x%08x, Cmd: 4, UnitType: 0x0000000c, UnitAddress: 0x0000000a, UnitCount: 4, "
      "RawType: 0, BitWidth: 16",
      address);
  std::snprintf(
      reply, sizeof reply,
      "AppendDCB DoReply -> DCB: 0x%08x, Cmd: 4, DriverError: 15, UnitType: 0x0000000c, UnitAddress: "
      "0x0000000a",
      address);
  const std::string trace = TraceSinceStart();
  EXPECT_NE(trace.find(accepted), std::string::npos) << trace;
  EXPECT_NE(trace.find(reply), std::string::npos) << trace;
}

TEST_F(QueuesTest, UnitOpenTakesAFreeRecordAndQueuesOnItsControlQueue) {
  // The name is longer than the record holds and must be cut to 255 characters; the blank before
  // the port number must be skipped.
  auto request = OpenUnit(std::string(300, 'n'), " 851");
  DCB *dcb = request->Dcb();
  EXPECT_EQ(+dcb->UnitIndex, 0);
  EXPECT_EQ(+dcb->DriverError, 0);
  EXPECT_EQ(CompletionTracker::Count(dcb), 0);
  UnitContext *unit = manual_.Unit(0);
  EXPECT_EQ(unit->InUse, 1);
  EXPECT_EQ(unit->TargetAmsPort, 851);
  const uint8_t target[6] = {5, 20, 41, 118, 1, 1};
  EXPECT_EQ(std::memcmp(unit->TargetNetId, target, 6), 0);
  EXPECT_EQ(std::string(unit->UnitName), std::string(255, 'n'));
  EXPECT_EQ(QueueContents(unit->ControlQueue), std::vector<DCB *>{dcb});
  EXPECT_EQ(DcbRequests(), 1u);

  // The number ends at the first character that is no digit, so "851abc" means port 851 and finds
  // the record made above. The name stored by the first open stays.
  auto second = OpenUnit("other name", "851abc");
  EXPECT_EQ(second->UnitIndex(), 0);
  EXPECT_EQ(std::string(unit->UnitName), std::string(255, 'n'));
  EXPECT_EQ(QueueContents(unit->ControlQueue), (std::vector<DCB *>{dcb, second->Dcb()}));
  auto third = OpenUnit("u", "852");
  EXPECT_EQ(third->UnitIndex(), 1);
  EXPECT_EQ(manual_.Unit(1)->TargetAmsPort, 852);
}

// Record 0 is free, but record 2 already has port 851. The whole table must be searched for the
// port before a free record is taken, or one target would get two records.
TEST_F(QueuesTest, AnExistingRecordWinsOverAnEarlierFreeOne) {
  manual_.TakeUnit(2, 851);
  auto request = OpenUnit("u", "851");
  EXPECT_EQ(request->UnitIndex(), 2);
  EXPECT_EQ(manual_.Unit(0)->InUse, 0);
}

TEST_F(QueuesTest, BadAddressesAndFullTablesAreAnsweredAtOnce) {
  struct Case {
    const char *address;
    int32_t error;
  };
  for (int i = 0; i < 4; ++i) manual_.TakeUnit(i, static_cast<uint16_t>(900 + i));
  // With all records taken, text without a leading number gives 22, and a valid port that finds no
  // record gives 26.
  for (const Case &c : {Case{"abc", 22}, Case{"", 22}, Case{"  x1", 22}, Case{"851", 26}}) {
    SCOPED_TRACE(c.address);
    auto request = OpenUnit("u", c.address);
    EXPECT_EQ(request->DriverError(), c.error);
    EXPECT_EQ(CompletionTracker::Count(request->Dcb()), 1);
  }
  // Opens that fail here are not counted, unlike the refused reads and writes above.
  EXPECT_EQ(DcbRequests(), 0u);
  // A full table still serves a port it knows: 902 is 900 + 2, so record 2.
  EXPECT_EQ(OpenUnit("u", "902")->UnitIndex(), 2);
}

// The unit index carries the mode here: of 0x1202 only the low byte, 2, is stored.
TEST_F(QueuesTest, HostTraceFunctionStoresTheLowByteOfUnitIndex) {
  Request request(15, manual_.Index(), 0x1202);
  request->Completion = reinterpret_cast<DcbCompletionFn>(&testsupport::TrackCompletion);
  host_.Call(request.Dcb());
  EXPECT_EQ(manual_.Port()->HostTraceMode, 2);
  EXPECT_EQ(reinterpret_cast<void *>(manual_.Port()->HostTraceCallback),
            reinterpret_cast<void *>(&testsupport::TrackCompletion));
  EXPECT_EQ(request.Busy(), 0);
  EXPECT_EQ(CompletionTracker::Count(request.Dcb()), 0);
  // Taken out again so that no later trace on this port calls a function that was only put there
  // to compare its address.
  manual_.Port()->HostTraceCallback = nullptr;
  manual_.Port()->HostTraceMode = 0;
}

using UnitsOnOpenPortTest = PortsTest;

TEST_F(UnitsOnOpenPortTest, NoUnitSlotsIs26AndAUnitIsAnsweredOnce) {
  RegisterPorts({{"P0", "AMS5.20.41.118.1.1"}, {"P1", "AMS5.20.41.118.1.1"}});
  ASSERT_EQ(Open("P0", 0)->DriverError(), 0);
  auto none = host_.OpenUnit(0, "u", "851");
  EXPECT_EQ(none->DriverError(), 26);
  EXPECT_EQ(CompletionTracker::Count(none->Dcb()), 1);

  ASSERT_EQ(Open("P1", 2)->DriverError(), 0);
  auto unit = host_.OpenUnit(1, "u", "851");
  EXPECT_EQ(unit->UnitIndex(), 0);
  // No router listens: the request timer answers the open once the port is down.
  ASSERT_TRUE(CompletionTracker::WaitFor(unit->Dcb()));
  // Any error will do, since the test only needs the open to end without a router.
  EXPECT_NE(unit->DriverError(), 0);
  EXPECT_EQ(CompletionTracker::BusySeen(unit->Dcb()), 0);
  EXPECT_EQ(host_.ClosePort(1), 0);
  // Closing the port must not answer the finished open a second time.
  EXPECT_EQ(CompletionTracker::Count(unit->Dcb()), 1);
}

}  // namespace
}  // namespace porttests
