// The two-level parameter lookups, and the per-port parameters read at open.
#include "Parameters.h"
#include "PortsFixture.h"

namespace porttests {
namespace {

// Checks how a parameter is found: the port's own section first, then the driver section, then the
// caller's default. The lookup tests use a PortContext that is laid out in memory but never
// opened, because only its name and its buffer matter there. The last test registers and opens
// real ports and reads the values that opening stored in them. Each change to the parameter file
// is applied before the lookup or open that depends on it.
class ParametersTest : public PortsTest {
 protected:
  // The name selects the section ORVANTE.P1. No unit slots are needed, and as the port never
  // enters the table there is nothing to close.
  ParametersTest() : memory_(kPortContextAllocSize, sizeof(UnitContext), 0) {
    port_ = PortContextFromHostMemory(memory_.Port());
    std::strcpy(port_->PortName, "P1");
  }
  PortMemory memory_;
  PortContext *port_;
};

struct LookupCase {
  const char *driverValue;  // null: key absent
  const char *portValue;
  const char *expected;
};

TEST_F(ParametersTest, PortSectionWinsOverDriverSectionOverDefault) {
  const LookupCase cases[] = {
      {"11", "22", "22"},
      {"11", nullptr, "11"},
      {nullptr, "22", "22"},
      {nullptr, nullptr, "33"},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.driverValue ? c.driverValue : "-") << "/"
                                    << (c.portValue ? c.portValue : "-"));
    // The file object is shared by all cases, so keys left by the previous case must go first.
    ini_.Remove("ORVANTE", "Key").Remove("ORVANTE.P1", "Key");
    if (c.driverValue != nullptr) ini_.Driver("Key", c.driverValue);
    if (c.portValue != nullptr) ini_.Port("P1", "Key", c.portValue);
    ini_.Apply();
    EXPECT_STREQ(GetParamString(port_, "Key", "33"), c.expected);
    EXPECT_EQ(GetParamInt(port_, "Key", 33), std::atoi(c.expected));
  }
}

TEST_F(ParametersTest, WithoutPortNameOnlyTheDriverSectionIsRead) {
  ini_.Driver("Key", "11").Port("P1", "Key", "22");
  ini_.Apply();
  port_->PortName[0] = '\0';
  EXPECT_STREQ(GetParamString(port_, "Key", "33"), "11");
  // On this path the result is not in the port's buffer, so callers cannot assume it is.
  EXPECT_NE(GetParamString(port_, "Key", "33"), port_->ParamBuffer);
  EXPECT_EQ(GetParamInt(port_, "Key", 33), 11);
  // A null port is treated like one without a name.
  EXPECT_EQ(GetParamInt(nullptr, "Key", 33), 11);
  EXPECT_EQ(GetParamInt(nullptr, "Missing", 33), 33);
}

// The buffer holds 1023 characters and the terminator. Both calls return the same buffer, so the
// second lookup overwrites the first result; a caller must copy a string it needs beyond the next
// lookup.
TEST_F(ParametersTest, StringsAreCutTo1023AndTheBufferIsReused) {
  ini_.Port("P1", "Long", std::string(1500, 'x')).Port("P1", "Short", "abc");
  ini_.Apply();
  const char *first = GetParamString(port_, "Long", "");
  EXPECT_EQ(first, port_->ParamBuffer);
  EXPECT_EQ(std::string(first), std::string(1023, 'x'));
  const char *second = GetParamString(port_, "Short", "");
  EXPECT_EQ(second, first);
  EXPECT_STREQ(first, "abc");
}

struct TimeOutCase {
  const char *text;
  uint32_t expected;
};

// Values below 10 are raised to 10, and a missing key gives 10000. "-1" becomes the largest
// unsigned 32-bit value, so the lower limit does not catch it.
TEST_F(ParametersTest, PortParametersReadAtOpen) {
  const TimeOutCase cases[] = {{"0", 10},  {"5", 10},           {"9", 10},
                               {"10", 10}, {"-1", 4294967295u}, {nullptr, 10000}};
  RegistrationBuilder builder;
  builder.Board("B1");
  for (size_t i = 0; i < std::size(cases); ++i)
    builder.Port("T" + std::to_string(i), "B1", "AMS5.20.41.118.1.1");
  ASSERT_EQ(host_.Register(builder.Record()), 0);
  // Set for the driver, so all the ports must read 7, while the keys set for T1 and T2 below must
  // not reach the others.
  ini_.Driver("MaxReadsPerRequest", "7");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "T" + std::to_string(i);
    if (cases[i].text != nullptr) ini_.Port(name, "TimeOut", cases[i].text);
  }
  ini_.Port("T1", "ReconnectDelay", "250").Port("T2", "MaxWritesPerRequest", "1");
  ini_.Apply();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text ? cases[i].text : "default");
    ASSERT_EQ(Open("T" + std::to_string(i))->DriverError(), 0);
    PortContext *port = PortLookup(static_cast<int32_t>(i));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->TimeOut, cases[i].expected);
    EXPECT_EQ(port->Delay, 20);
    EXPECT_EQ(port->MaxReadsPerRequest, 7);
    EXPECT_EQ(port->MaxWritesPerRequest, i == 2 ? 1 : 30);
    EXPECT_EQ(port->ReconnectDelay, i == 1 ? 250 : 0) << "not set: 0";
    EXPECT_EQ(port->UseAMSAddressAsDefaultIP, 0);
  }
}

}  // namespace
}  // namespace porttests
