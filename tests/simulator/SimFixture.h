// A started simulator on a free port with one connected raw client.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "RawClient.h"

namespace plcsim_test {

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config.TcpPort = 0;
    sim = std::make_unique<plcsim::PlcSimulator>(config);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    ASSERT_TRUE(client.Connect(sim->Port()));
    ASSERT_TRUE(sim->WaitForConnections(1, kWaitMs));
  }

  // One request and its answer.
  plcsim::AmsFrame Exchange(uint16_t command, uint32_t invokeId, const std::vector<uint8_t> &payload) {
    EXPECT_TRUE(client.Request(command, invokeId, payload));
    plcsim::AmsFrame frame;
    EXPECT_TRUE(client.ReadFrame(&frame));
    return frame;
  }

  plcsim::SimulatorConfig config;
  std::unique_ptr<plcsim::PlcSimulator> sim;
  RawClient client;
};

}  // namespace plcsim_test
