// Error boxes: shown unless start-up errors are ignored, traced at level 9 in
// every case, with host texts kept as arguments.
#include <string>
#include <vector>

#include "ErrorBox.h"
#include "Platform.h"
#include "TraceFixture.h"

namespace {

std::vector<std::string> g_boxes;
void CaptureBox(const char *text) {
  g_boxes.push_back(text);
}

class ErrorBoxTest : public TraceFixture, public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    g_boxes.clear();
    platform::SetMessageBoxSink(CaptureBox);
    DriverTraceLevel = 1;  // failure lines of every category
  }
  void TearDown() override {
    platform::SetMessageBoxSink(nullptr);
    IgnoreStartupErrors = 0;
    TraceFixture::TearDown();
  }
};

TEST_P(ErrorBoxTest, ShowsUnlessIgnoredAndAlwaysTraces) {
  IgnoreStartupErrors = GetParam();
  // A port name with conversion characters stays text.
  ErrorBox("%s : Error 0x%lx on opening '%s'. %s", "ORVANTE", 35L, "P%s%n1", "no router");
  const std::string expected = "ORVANTE : Error 0x23 on opening 'P%s%n1'. no router";
  if (GetParam() == 0) {
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], expected);
  } else {
    EXPECT_TRUE(g_boxes.empty());
  }
  EXPECT_NE(FileText().find("\tORVANTE\t" + expected + "\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IgnoreStartupErrors, ErrorBoxTest, ::testing::Values(0, 1));

TEST_F(ErrorBoxTest, LongTextIsCut) {
  const std::string longText(2000, 'e');
  ErrorBox("%s", longText.c_str());
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0], std::string(1023, 'e'));
}

TEST_F(ErrorBoxTest, TraceFollowsTheDriverWideMask) {
  DriverTraceLevel = 256;  // shares no bit with 9
  ErrorBox("%s Card: No Port configured", "ORVANTE");
  EXPECT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(FileText().find("No Port configured"), std::string::npos);
}

}  // namespace
