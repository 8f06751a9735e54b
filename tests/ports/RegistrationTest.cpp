// Board and port registration (command 18) through Driver.
#include "PortsFixture.h"

namespace porttests {
namespace {

using RegistrationTest = PortsTest;

// Sends registration records through Driver and inspects the tables, the Taken marks and the error
// boxes they leave. A board is taken if its protocol and node match, and a port if it sits on the
// taken board and its node matches, all without regard to case; here P2 fails on its node and P3
// on its board. The failing registrations answer 1 and show one box. The fixture empties the
// registration before each test, since a taken board would affect the next one.
TEST_F(RegistrationTest, TakesTheBoardAndPortsOfOwnerAndProtocolWithoutCase) {
  RegistrationBuilder builder("Node1");
  builder.Board("OtherBoard", "MODBUS")
      .Board("B1", "orvante", "NODE1")
      .Port("P1", "b1", "AMS5.20.41.118.1.1", "node1")
      .Port("P2", "B1", "x", "OTHERNODE")
      .Port("P3", "OtherBoard", "x");
  EXPECT_EQ(host_.Register(builder.Record()), 0);
  EXPECT_EQ(BoardTable.Count, 1);
  EXPECT_STREQ(BoardTable.Name, "B1");
  EXPECT_EQ(builder.BoardAt(0).Taken, 0);
  EXPECT_EQ(builder.BoardAt(1).Taken, 1);
  ASSERT_EQ(RegisteredPortTable.Count, 1);
  EXPECT_STREQ(RegisteredPortTable.Entries[0].Name, "P1");
  EXPECT_STREQ(RegisteredPortTable.Entries[0].SpecialOptions, "AMS5.20.41.118.1.1");
  EXPECT_TRUE(Boxes().empty());
}

// The first board stays taken although the call fails, but P1 is not registered even though it
// belongs to that board.
TEST_F(RegistrationTest, SecondBoardFailsAndRegistersNoPort) {
  RegistrationBuilder builder;
  builder.Board("B1").Board("B2").Port("P1", "B1", "AMS1.2.3.4.5.6");
  EXPECT_EQ(host_.Register(builder.Record()), 1);
  EXPECT_EQ(RegisteredPortTable.Count, 0);
  EXPECT_EQ(builder.BoardAt(0).Taken, 1);
  EXPECT_EQ(builder.BoardAt(1).Taken, 0);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], "More than 1 ORVANTE boards defined");
}

// The second record holds just one board, yet it fails because the board from the first call still
// counts. The port registered earlier remains.
TEST_F(RegistrationTest, SecondRegistrationMeetsTheTakenBoard) {
  RegisterPorts({{"P1", "AMS1.2.3.4.5.6"}});
  RegistrationBuilder again;
  again.Board("B9").Port("P9", "B9", "");
  EXPECT_EQ(host_.Register(again.Record()), 1);
  EXPECT_EQ(RegisteredPortTable.Count, 1);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], "More than 1 ORVANTE boards defined");
}

// The 257th port makes the call fail, but the 256 before it stay registered, the last at index
// 255. Empty options are accepted here; a missing AMS is reported when the port is opened.
TEST_F(RegistrationTest, AtMost256PortsAreRegistered) {
  RegistrationBuilder builder;
  builder.Board("B1");
  for (int i = 0; i < 257; ++i) builder.Port("P" + std::to_string(i), "B1", "");
  EXPECT_EQ(host_.Register(builder.Record()), 1);
  EXPECT_EQ(RegisteredPortTable.Count, 256);
  EXPECT_STREQ(RegisteredPortTable.Entries[255].Name, "P255");
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], "More than 256 ORVANTE ports defined");
}

TEST_F(RegistrationTest, NamesAreCutTo31AndOptionsTo255Characters) {
  const std::string boardName(40, 'b'), portName(40, 'p'), options(300, 'o');
  RegistrationBuilder builder;
  // The port names its board by the first 31 characters, which matches because the board name is
  // cut to the same length.
  builder.Board(boardName).Port(portName, boardName.substr(0, 31), options);
  EXPECT_EQ(host_.Register(builder.Record()), 0);
  EXPECT_EQ(std::string(BoardTable.Name), boardName.substr(0, 31));
  ASSERT_EQ(RegisteredPortTable.Count, 1);
  EXPECT_EQ(std::string(RegisteredPortTable.Entries[0].Name), portName.substr(0, 31));
  EXPECT_EQ(std::string(RegisteredPortTable.Entries[0].SpecialOptions), options.substr(0, 255));
}

TEST_F(RegistrationTest, NoPortOnATakenBoardFailsWithNoPortConfigured) {
  RegistrationBuilder builder;
  // P1 sits on a board of another protocol and P2 has the right board but a foreign node, so
  // neither counts, although a board was taken.
  builder.Board("B1").Board("M1", "MODBUS").Port("P1", "M1", "").Port("P2", "B1", "", "STRANGER");
  EXPECT_EQ(host_.Register(builder.Record()), 1);
  EXPECT_EQ(RegisteredPortTable.Count, 0);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], "ORVANTE Card: No Port configured");
}

// Names are compared without case, so each open takes the first entry of that name that is not
// open yet: index 0, then 1. The third finds none left and gets 17.
TEST_F(RegistrationTest, TwoPortsOfOneNameAreTwoEntriesOpenedInTurn) {
  RegisterPorts({{"TWIN", "AMS5.20.41.118.1.1"}, {"twin", "AMS5.20.41.118.1.1"}});
  EXPECT_EQ(RegisteredPortTable.Count, 2);
  auto first = Open("Twin");
  auto second = Open("TWIN");
  auto third = Open("TWIN");
  EXPECT_EQ(first->DriverError(), 0);
  EXPECT_EQ(first->PortIndex(), 0);
  EXPECT_EQ(second->DriverError(), 0);
  EXPECT_EQ(second->PortIndex(), 1);
  EXPECT_EQ(third->DriverError(), 17);
}

}  // namespace
}  // namespace porttests
