// The device's run/stop state and ADS errors for index ranges, as they show on
// the wire; and the program orvante-plcsim with them on its command line.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ProgramRun.h"
#include "SimFixture.h"

namespace plcsim_test {
namespace {

using plcsim::AmsFrame;

class DeviceStateTest : public SimFixture {
 protected:
  int32_t ReadResult(uint32_t group, uint32_t offset, uint32_t length) {
    return ResultOf(Exchange(2, ++invoke_, ReadPayload(group, offset, length)));
  }
  uint32_t invoke_ = 0;
};

TEST_F(DeviceStateTest, AStoppedDeviceAnswersReadsAndWritesWithItsError) {
  sim->SetRunning(false);
  EXPECT_FALSE(sim->Running());
  EXPECT_EQ(ReadResult(0x4020, 0, 2), plcsim::kAdsDeviceNotReady);
  EXPECT_EQ(ResultOf(Exchange(3, ++invoke_, WritePayload(0x4020, 0, {1, 2}))), plcsim::kAdsDeviceNotReady);
  EXPECT_EQ(sim->ReadMemory(0x4020, 0, 2), (std::vector<uint8_t>{0, 0}));  // the write was not carried out
  EXPECT_EQ(ResultOf(Exchange(1, ++invoke_, {})), 0);                      // the device still says who it is
  sim->SetRunning(false, 1808);
  EXPECT_EQ(ReadResult(0x4020, 0, 2), 1808);
  sim->SetRunning(true);
  EXPECT_EQ(ReadResult(0x4020, 0, 2), 0);
}

TEST_F(DeviceStateTest, AnErrorRangeAnswersTheRequestsThatTouchIt) {
  sim->AddAdsErrorRange(0x4020, 100, 199, 1795);
  const struct {
    uint32_t Group, Offset, Length;
    int32_t Result;
  } cases[] = {{0x4020, 98, 2, 0},     {0x4020, 99, 2, 1795}, {0x4020, 150, 4, 1795},
               {0x4020, 199, 1, 1795}, {0x4020, 200, 2, 0},   {0xF020, 150, 2, 0}};
  for (const auto &c : cases) EXPECT_EQ(ReadResult(c.Group, c.Offset, c.Length), c.Result) << c.Offset;
  // In a sum read every item that touches a range fails with that range's
  // code, and only those; each range counts.
  sim->AddAdsErrorRange(0xF020, 10, 10, 1793);
  const AmsFrame sum = Exchange(9, ++invoke_,
                                SumReadPayload({{0x4020, 0, 2},
                                                {0x4020, 120, 2},
                                                {0x4020, 300, 2},
                                                {0x4020, 199, 4},
                                                {0xF020, 9, 2},
                                                {0x4020, 98, 4}}));
  ASSERT_GE(sum.Payload.size(), 8u + 4 * 6);
  EXPECT_EQ(ResultOf(sum), 0);
  const int32_t expected[] = {0, 1795, 0, 1795, 1793, 1795};
  for (size_t k = 0; k < 6; ++k)
    EXPECT_EQ(sum.Payload[8 + 4 * k] | sum.Payload[9 + 4 * k] << 8, expected[k]) << "item " << k;
  sim->AddAdsErrorRange(0xF020, 10, 10, 0);
  sim->AddAdsErrorRange(0x4020, 100, 199, 0);  // removed
  EXPECT_EQ(ReadResult(0x4020, 150, 4), 0);
}

#if !defined(_WIN32)
// The program with its faults on the command line and commands on its input.
TEST(PlcSimProgram, OptionsAndCommandsShowOnTheWire) {
  ProgramRun program;
  ASSERT_TRUE(program.Start("--port 0 --netid 10.1.2.3.1.1 --ads-error 1795@0x4020:100-199"));
  std::string line = program.Line();
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "listening on 127.0.0.1:%u as NetId 10.1.2.3.1.1", &port), 1) << line;

  RawClient client;
  ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
  auto exchange = [&](uint32_t invoke, uint32_t offset) {
    EXPECT_TRUE(client.Request(2, invoke, ReadPayload(0x4020, offset, 2)));
    AmsFrame frame;
    EXPECT_TRUE(client.ReadFrame(&frame));
    return ResultOf(frame);
  };
  EXPECT_EQ(exchange(1, 0), 0);
  EXPECT_EQ(exchange(2, 150), 1795);
  // A request for another NetId is refused as a router without that route refuses it.
  const plcsim::AmsAddress other = {{10, 1, 2, 4, 1, 1}, 851};
  ASSERT_TRUE(client.Send(plcsim::BuildAmsFrame(other, kClient, 2, 4, 0, 3, ReadPayload(0x4020, 0, 2))));
  AmsFrame refused;
  ASSERT_TRUE(client.ReadFrame(&refused));
  EXPECT_EQ(refused.ErrorCode, plcsim::kRouterTargetNotFound);
  EXPECT_TRUE(refused.Payload.empty());
  // Stopped, then running again.
  program.Command("stop");
  line = program.Line();
  EXPECT_EQ(line.rfind("stopped", 0), 0u) << line;
  EXPECT_EQ(exchange(4, 0), plcsim::kAdsDeviceNotReady);
  program.Command("run");
  EXPECT_FALSE(program.Line().empty());
  EXPECT_EQ(exchange(5, 0), 0);
  EXPECT_EQ(program.Quit(), 0);

  const std::string text = program.Log();
  EXPECT_NE(text.find("conn 1: Read invoke 2 from 192.168.0.9.1.1:32905 to 10.1.2.3.1.1:851 group 0x4020 "
                      "offset 150 read 2 write 0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("to 10.1.2.4.1.1:851 group 0x4020 offset 0 read 2 write 0 -> refused: no route "
                      "to that NetId (AMS error 7)"),
            std::string::npos);
  EXPECT_NE(text.find("invoke 4 from"), std::string::npos);
  EXPECT_NE(text.find("-> stopped"), std::string::npos);
}
#endif

}  // namespace
}  // namespace plcsim_test
