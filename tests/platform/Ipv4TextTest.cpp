// Strict dotted IPv4 text.
#include <gtest/gtest.h>

#include <string>

#include "Platform.h"

namespace {

// Rows with invalid text leave the address as zeros, which the test does not compare.
struct Ipv4Case {
  const char *text;
  bool valid;
  uint8_t address[4];
};

class ParseDottedIpv4Test : public ::testing::TestWithParam<Ipv4Case> {};

TEST_P(ParseDottedIpv4Test, ParsesOnlyStrictText) {
  const Ipv4Case &c = GetParam();
  uint8_t address[4] = {9, 9, 9, 9};
  ASSERT_EQ(platform::ParseDottedIpv4(c.text, address), c.valid) << c.text;
  const uint8_t untouched[4] = {9, 9, 9, 9};
  const uint8_t *expected = c.valid ? c.address : untouched;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(address[i], expected[i]) << c.text << " byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseDottedIpv4Test,
    ::testing::Values(Ipv4Case{"127.0.0.1", true, {127, 0, 0, 1}}, Ipv4Case{"0.0.0.0", true, {0, 0, 0, 0}},
                      Ipv4Case{"255.255.255.255", true, {255, 255, 255, 255}},
                      Ipv4Case{"192.168.10.200", true, {192, 168, 10, 200}}, Ipv4Case{"256.1.1.1", false, {}},
                      Ipv4Case{"1.2.3.256", false, {}}, Ipv4Case{"1.2.3.1000", false, {}},
                      Ipv4Case{"1.2.3", false, {}}, Ipv4Case{"1.2.3.4.5", false, {}},
                      Ipv4Case{"a.b.c.d", false, {}}, Ipv4Case{"1.2.x.4", false, {}}, Ipv4Case{"", false, {}},
                      Ipv4Case{"1.2.3.4x", false, {}}, Ipv4Case{"1.2.3.4 ", false, {}},
                      Ipv4Case{" 1.2.3.4", false, {}}, Ipv4Case{"1..3.4", false, {}},
                      Ipv4Case{"1.2.3.", false, {}}, Ipv4Case{"01.2.3.4", false, {}},
                      Ipv4Case{"1.2.3.-4", false, {}}, Ipv4Case{"+1.2.3.4", false, {}},
                      Ipv4Case{"localhost", false, {}}),
    [](const ::testing::TestParamInfo<Ipv4Case> &info) { return "Case" + std::to_string(info.index); });

// Only the result is checked, so the array can stay uninitialized. The suite name differs from the
// fixture's, as GoogleTest does not allow TEST and TEST_P to share one.
TEST(ParseDottedIpv4, NullTextIsRejected) {
  uint8_t address[4];
  EXPECT_FALSE(platform::ParseDottedIpv4(nullptr, address));
}

}  // namespace
