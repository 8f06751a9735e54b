/*
 * Checks how router keys are derived from a port's options and how they are written into a copy of
 * the parameter file. The key name test compares strings directly. The copy tests take a longer
 * way: WithRouterKeys returns the new text, the fixture writes it to a temporary file, and
 * GetConfigString reads single values back from there. The file path given to the host library is
 * global state, which the fixture resets after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "HostAbi.h"
#include "NVRegionControl.h"
#include "ParameterFile.h"

namespace {

// The NetId is found anywhere in the options, in any case, and the key gets an upper-case "AMS".
// Each number is cut to one byte, so 300 becomes 300 - 256 = 44. Fewer than six numbers make no
// key.
TEST(RouterKeyName, IsBuiltLikeTheDriverBuildsIt) {
  const struct {
    const char *Options;
    const char *Key;  // nullptr: no NetId in the options
  } cases[] = {
      {"AMS5.20.41.118.1.1", "AMS5.20.41.118.1.1"},
      {"ams5.20.41.118.1.1", "AMS5.20.41.118.1.1"},
      {"-S AMS10.0.0.1.1.1 more", "AMS10.0.0.1.1.1"},
      {"AMS300.20.41.118.1.1", "AMS44.20.41.118.1.1"},
      {"AMS5.20.41", nullptr},
      {"no netid here", nullptr},
  };
  for (const auto &c : cases) {
    std::string key;
    const bool ok = hostcli::RouterKeyName(c.Options, &key);
    EXPECT_EQ(ok, c.Key != nullptr) << c.Options;
    if (c.Key != nullptr) {
      EXPECT_EQ(key, c.Key) << c.Options;
    }
  }
}

// The copy is read back through the host library, as the driver reads it.
class RouterKeysCopy : public ::testing::Test {
 protected:
  // The library lets go of the path before the file is deleted. The overload with an error code
  // does not throw, so a file that is already gone cannot fail the test.
  void TearDown() override {
    NVR_SetParameterFile("");
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // Returns the value the host library finds for the key, or "(none)" when the key is absent,
  // which lets a test check that an entry was removed.
  std::string Read(const std::string &text, const char *section, const char *key) {
    // A name of its own per run: test programs run in parallel and share the folder.
    if (path_.empty()) {
      const std::string name = "hostcli-routerkeys-" + std::to_string(std::random_device{}()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
      path_ = (std::filesystem::temp_directory_path() / name).string();
    }
    {
      // Binary mode keeps the CR LF or LF line ends of the text as they are. The surrounding block
      // closes the stream, so the content is on disk before the library opens the file.
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << text;
    }
    NVR_SetParameterFile("");
    NVR_SetParameterFile(path_.c_str());
    return GetConfigString(section, key, "(none)");
  }
  std::string path_;
};

// The old entry appears once below a lower-case section header and once with blanks around '='.
// Both must go, the new one stands in [ORVANTE] alone, and the neighbouring keys keep their
// values.
TEST_F(RouterKeysCopy, ReplacesTheKeyInEverySectionOfTheDriver) {
  const std::string ini =
      "; plant\r\n[NVEDIT]\r\nDATA=C:\\Plant\r\n[orvante]\r\nTraceLevel=57\r\nams1.2.3.4.5.6=10.0.0.9\r\n"
      "[ORVANTE.PLC1]\r\nAMS1.2.3.4.5.6 = 10.0.0.8:801\r\nDelay=5\r\n";
  const std::string copy = hostcli::WithRouterKeys(ini, {{"AMS1.2.3.4.5.6", "127.0.0.1:4000"}});
  EXPECT_EQ(Read(copy, "ORVANTE", "AMS1.2.3.4.5.6"), "127.0.0.1:4000");
  EXPECT_EQ(Read(copy, "ORVANTE.PLC1", "AMS1.2.3.4.5.6"), "(none)");
  EXPECT_EQ(Read(copy, "ORVANTE.PLC1", "Delay"), "5");
  EXPECT_EQ(Read(copy, "ORVANTE", "TraceLevel"), "57");
  EXPECT_EQ(Read(copy, "NVEDIT", "DATA"), "C:\\Plant");
}

TEST_F(RouterKeysCopy, AddsTheSectionWhenMissing) {
  const std::string copy =
      hostcli::WithRouterKeys("[NVEDIT]\nDATA=x\n", {{"AMS1.1.1.1.1.1", "a:1"}, {"AMS2.2.2.2.1.1", "b:2"}});
  EXPECT_EQ(Read(copy, "ORVANTE", "AMS1.1.1.1.1.1"), "a:1");
  EXPECT_EQ(Read(copy, "ORVANTE", "AMS2.2.2.2.1.1"), "b:2");
  EXPECT_EQ(Read(copy, "NVEDIT", "DATA"), "x");
}

}  // namespace
