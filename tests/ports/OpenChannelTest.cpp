// Opening a port (command 1) through Driver: every outcome, the texts of the
// failure report, and the addresses worked out.
#include <cstdio>

#include "PortsFixture.h"

namespace porttests {
namespace {

// Opens ports through Driver and checks what the caller, the user and the trace get to see for
// each outcome. A table of failures feeds one parameterized test, which edits the parameter file,
// registers P1, opens it and compares code, box and trace. The other tests mostly look at the
// PortContext that PortLookup returns after a successful open. Changes to the parameters are
// applied before the open that should see them, and a port must be registered before it can be
// opened.
struct Setting {
  std::string section, key, value;  // value "-" removes the key
};

// One row of the failure table. The settings are laid over the fixture's base parameters, and
// detail is the text expected both at the end of the box and in the trace.
struct FailureCase {
  const char *label;
  std::string options;
  std::vector<Setting> settings;
  bool refuseTimer;
  int32_t code;
  std::string detail;
};

// Lets the test framework print a failing parameter by its label instead of dumping its bytes.
std::ostream &operator<<(std::ostream &out, const FailureCase &c) {
  return out << c.label;
}

// Common start of the router message. Each row adds the options from the AMS word onwards in upper
// case, so "x ams7.7.7.7.1.1 /s" is reported as "AMS7.7.7.7.1.1 /S" and a closing bracket.
const char kRouterMissing[] = "Missing remote Message Router IP in Nerovis.INI or in Ports Comment field (";

// The rows with two faults fix which one is reported. Without AMS and without a local address, the
// AMS text wins. With a refused timer the code becomes 16, but the detail of the bad AMS is kept.
// The two Derived rows show that a zero in the first or fourth number rules out deriving the
// router address, even with the switch on.
const FailureCase kFailures[] = {
    {"NoAms", "-S COMMENT", {}, false, 35, "Missing AMS in Ports Form - Special Opt field (P1)"},
    {"ThreeNumbers", "AMS5.20.41", {}, false, 35, "Bad AMS in Ports Form - Special Opt field (P1)"},
    {"NoRouterKey", "x ams7.7.7.7.1.1 /s", {}, false, 30, std::string(kRouterMissing) + "AMS7.7.7.7.1.1 /S)"},
    {"DerivedNeedsFirstByte",
     "AMS0.20.41.118.1.1",
     {{"ORVANTE", "UseAMSAddressAsDefaultIP", "1"}},
     false,
     30,
     std::string(kRouterMissing) + "AMS0.20.41.118.1.1)"},
    {"DerivedNeedsFourthByte",
     "AMS5.20.41.0.1.1",
     {{"ORVANTE", "UseAMSAddressAsDefaultIP", "1"}},
     false,
     30,
     std::string(kRouterMissing) + "AMS5.20.41.0.1.1)"},
    {"LocalAddressMissing",
     "AMS5.20.41.118.1.1",
     {{"ORVANTE", "LocalAmsAddress", "-"}},
     false,
     35,
     "LocalAMSAddress in Nerovis.INI is missing or is miss-spelled (P1)?"},
    {"LocalAddressMissingAndNoAms",
     "",
     {{"ORVANTE", "LocalAmsAddress", "-"}},
     false,
     35,
     "Missing AMS in Ports Form - Special Opt field (P1)"},
    {"TimerRefused", "AMS5.20.41.118.1.1", {}, true, 16, ""},
    {"TimerRefusedOverridesBadAms", "", {}, true, 16, "Missing AMS in Ports Form - Special Opt field (P1)"},
};

class OpenFailureTest : public PortsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFailureTest, AnswersTheCodeAndReportsTheDetail) {
  const FailureCase &c = GetParam();
  for (const Setting &s : c.settings) {
    if (s.value == "-") {
      ini_.Remove(s.section, s.key);
    } else {
      ini_.Set(s.section, s.key, s.value);
    }
  }
  ini_.Apply();
  RegisterPorts({{"P1", c.options}});
  standin::SetTimerRefusal(c.refuseTimer);
  // Taken as a baseline because the check is that a failed open leaves no timer behind, not that
  // no timer exists at all.
  const int timersBefore = standin::TimerCount();

  auto request = Open("P1");
  EXPECT_EQ(request->DriverError(), c.code);
  EXPECT_EQ(request->HostStatus(), kHostStatusFailed);
  // A failed request must still be completed exactly once, and the port must not stay in the
  // table.
  EXPECT_EQ(CompletionTracker::Count(request->Dcb()), 1);
  EXPECT_EQ(CompletionTracker::BusySeen(request->Dcb()), 0);
  EXPECT_EQ(PortLookup(0), nullptr);
  EXPECT_EQ(standin::TimerCount(), timersBefore);

  char box[512];
  // The box shows the code in hexadecimal, so 35 appears as 0x23 and 16 as 0x10.
  std::snprintf(box, sizeof box, "ORVANTE : Error 0x%x on opening 'P1'. %s", static_cast<unsigned>(c.code),
                c.detail.c_str());
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], box);
  const std::string trace = TraceSinceStart();
  // With an empty detail, as in TimerRefused, this only requires the bare "OpenChannel: " prefix.
  EXPECT_NE(trace.find("OpenChannel: " + c.detail), std::string::npos) << trace;
  EXPECT_NE(trace.find(box), std::string::npos) << trace;
}

// The labels become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Outcomes, OpenFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.label; });

using OpenChannelTest = PortsTest;

TEST_F(OpenChannelTest, OpensWithNameOfOtherCaseAndGoesLive) {
  RegisterPorts({{"Port1", "AMS5.20.41.118.1.1"}});
  const int timersBefore = standin::TimerCount();
  auto request = Open("PORT1", 7);
  ASSERT_EQ(request->DriverError(), 0);
  EXPECT_EQ(request->HostStatus(), 0);
  EXPECT_EQ(CompletionTracker::Count(request->Dcb()), 1);
  EXPECT_EQ(request->PortIndex(), 0);
  PortContext *port = PortLookup(0);
  ASSERT_NE(port, nullptr);
  // The context sits on a 16-byte boundary inside the memory the host supplies, so its address has
  // to be worked out with PortContextFromHostMemory rather than taken from the start of that
  // memory.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(port) % 16, 0u);
  EXPECT_EQ(port, PortContextFromHostMemory(memories_.back().Port()));
  EXPECT_EQ(port->UnitSlots, 7);
  EXPECT_EQ(static_cast<void *>(port->Units), memories_.back().Units());
  // The name is kept as the open request spelled it, not as "Port1" from the registration.
  EXPECT_STREQ(port->PortName, "PORT1");
  EXPECT_STREQ(port->RouterKeyName, "AMS5.20.41.118.1.1");
  EXPECT_STREQ(port->RouterAddress, "127.0.0.1:1");
  EXPECT_NE(port->RequestTimerHandle, -1);
  EXPECT_EQ(standin::TimerCount(), timersBefore + 1);
  EXPECT_NE(port->BatchItems, nullptr);
  EXPECT_NE(port->BatchDCBs, nullptr);
  EXPECT_STREQ(port->Statistics.Names[0], "DCB requests");
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(host_.ClosePort(0), 0);
  EXPECT_EQ(PortLookup(0), nullptr);
  // Closing gives back the one timer the open created.
  EXPECT_EQ(standin::TimerCount(), timersBefore);
}

// All three refusals share code 17 (0x11) and add no detail, so the box ends after the full stop
// and space. The 40-letter name was cut to 31 when registered, so the full name finds nothing
// while its first 31 letters open the port.
TEST_F(OpenChannelTest, AlreadyOpenOrNeverRegisteredIs17WithAnEmptyDetail) {
  RegisterPorts({{"P1", "AMS5.20.41.118.1.1"}, {std::string(40, 'L'), "AMS5.20.41.118.1.1"}});
  ASSERT_EQ(Open("P1")->DriverError(), 0);
  auto again = Open("P1");
  EXPECT_EQ(again->DriverError(), 17);
  EXPECT_EQ(CompletionTracker::Count(again->Dcb()), 1);
  auto never = Open("NOPE");
  EXPECT_EQ(never->DriverError(), 17);
  auto fullName = Open(std::string(40, 'L'));
  EXPECT_EQ(fullName->DriverError(), 17);
  ASSERT_EQ(Boxes().size(), 3u);
  EXPECT_EQ(Boxes()[0], "ORVANTE : Error 0x11 on opening 'P1'. ");
  EXPECT_EQ(Boxes()[1], "ORVANTE : Error 0x11 on opening 'NOPE'. ");
  EXPECT_EQ(Open(std::string(31, 'L'))->DriverError(), 0);
}

// The first open fails and sets LocalAddressCheckFailed; once it is set, a later open goes on with
// the defaults 0.0.0.0.1.1 and port 65534. SetUp clears the flag, otherwise the outcome would
// depend on earlier tests.
TEST_F(OpenChannelTest, LocalAddressCheckFailsOnlyTheFirstTime) {
  ini_.Remove("ORVANTE", "LocalAmsAddress");
  ini_.Apply();
  RegisterPorts({{"P1", "AMS5.20.41.118.1.1"}, {"P2", "AMS5.20.41.118.1.1"}});
  EXPECT_EQ(Open("P1")->DriverError(), 35);
  EXPECT_TRUE(LocalAddressCheckFailed);
  ASSERT_EQ(Open("P2")->DriverError(), 0);
  // The index follows the order of registration, so P2 is at 1 although P1 did not open.
  PortContext *port = PortLookup(1);
  ASSERT_NE(port, nullptr);
  const uint8_t expected[6] = {0, 0, 0, 0, 1, 1};
  EXPECT_EQ(std::memcmp(port->LocalNetId, expected, 6), 0);
  EXPECT_EQ(port->LocalAmsPort, 65534);
}

struct LocalCase {
  const char *text;
  uint8_t id[6];
  uint16_t amsPort;
};

// Numbers overwrite the defaults from the left, and what is not given keeps the trailing 1.1 and
// port 65534. In the last case 266 keeps its low byte, 10, and the x ends the reading after 7, so
// neither the 9 nor the port 1 is taken.
TEST_F(OpenChannelTest, LocalAmsAddressFillsFromTheLeft) {
  const LocalCase cases[] = {
      {"5.20.41.118", {5, 20, 41, 118, 1, 1}, 65534},   {"5.20.41.118.1.1:800", {5, 20, 41, 118, 1, 1}, 800},
      {"10.1.2.3.4.5", {10, 1, 2, 3, 4, 5}, 65534},     {"10.1.2.3.4.5:", {10, 1, 2, 3, 4, 5}, 65534},
      {"266.1.2.3.7x.9:1", {10, 1, 2, 3, 7, 1}, 65534},
  };
  RegistrationBuilder builder;
  builder.Board("B1");
  // One port per case, since a port that is already open cannot be opened again.
  for (size_t i = 0; i < std::size(cases); ++i)
    builder.Port("P" + std::to_string(i), "B1", "AMS5.20.41.118.1.1");
  ASSERT_EQ(host_.Register(builder.Record()), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    // Written to the port's own section, which takes precedence over the driver-wide address of
    // the base parameters.
    ini_.Port("P" + std::to_string(i), "LocalAmsAddress", cases[i].text);
    ini_.Apply();
    ASSERT_EQ(Open("P" + std::to_string(i))->DriverError(), 0);
    PortContext *port = PortLookup(static_cast<int32_t>(i));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(std::memcmp(port->LocalNetId, cases[i].id, 6), 0);
    EXPECT_EQ(port->LocalAmsPort, cases[i].amsPort);
  }
}

// 300 is 256 + 44, so 44 is stored. The router key is built from the stored numbers, which is why
// the parameter file needs AMS44 and not AMS300. Text before the AMS word and its case do not
// matter.
TEST_F(OpenChannelTest, NetIdNumbersKeepTheirLowByteAndNameTheRouterKey) {
  ini_.Driver("AMS44.20.41.118.1.1", "127.0.0.1:2");
  ini_.Apply();
  RegisterPorts({{"P1", "plc ams300.20.41.118.1.1"}});
  ASSERT_EQ(Open("P1")->DriverError(), 0);
  PortContext *port = PortLookup(0);
  ASSERT_NE(port, nullptr);
  const uint8_t expected[6] = {44, 20, 41, 118, 1, 1};
  EXPECT_EQ(std::memcmp(port->TargetNetId, expected, 6), 0);
  EXPECT_STREQ(port->RouterKeyName, "AMS44.20.41.118.1.1");
  EXPECT_STREQ(port->RouterAddress, "127.0.0.1:2");
}

// No router key exists for this target, so the first four numbers become the address, without a
// port. The switch value 7 is stored as 1.
TEST_F(OpenChannelTest, RouterAddressDerivedFromTheTargetNetId) {
  ini_.Port("P1", "UseAMSAddressAsDefaultIP", "7");
  ini_.Apply();
  RegisterPorts({{"P1", "AMS127.0.0.1.1.1"}});
  ASSERT_EQ(Open("P1")->DriverError(), 0);
  PortContext *port = PortLookup(0);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->UseAMSAddressAsDefaultIP, 1);
  EXPECT_STREQ(port->RouterAddress, "127.0.0.1");
}

}  // namespace
}  // namespace porttests
