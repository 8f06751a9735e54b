// The parameters from a text in memory answer every lookup as the same text in
// a file does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "NVRegionControl.h"
#include "ProfileRules.h"

namespace {

namespace fs = std::filesystem;

// Each text is looked up twice, once from a file and once from memory, and the two sets of answers
// must agree. No expected values are written down, so a text can be added without working out its
// answers, except at the end of the list, whose TimeOut is checked by value.
const char *const kTexts[] = {
    "[ORVANTE]\nTimeOut=500\nTraceLevel = 0x10\n[orvante.p1]\ntimeout=  700 \nName=\"quoted text\"\n",
    "[ORVANTE]\r\nDelay=-12abc\r\nRetrys=\r\n[ORVANTE.P1]\r\nDelay=4294967297\r\n",
    "no section line\n[ORVANTE]\nbroken line\nTimeOut=1\nTimeOut=2\n[ORVANTE]\nTimeOut=3\n[x\n",
    "[ORVANTE]\nName=\"\nLast=without newline",
    "",
    "\n\n[ORVANTE.P1]\n=no key\nTimeOut=9\n",
};

struct Probe {
  const char *section, *key;
};
// Every probe is asked of every text, so many find nothing and compare the defaults. The empty key
// finds "=no key" in the last text.
const Probe kProbes[] = {{"ORVANTE", "TimeOut"},  {"orvante", "timeout"},    {"ORVANTE", "TraceLevel"},
                         {"ORVANTE", "Delay"},    {"ORVANTE", "Retrys"},     {"ORVANTE", "Name"},
                         {"ORVANTE", "Last"},     {"ORVANTE.P1", "TimeOut"}, {"ORVANTE.P1", "Name"},
                         {"ORVANTE.P1", "Delay"}, {"ORVANTE.P1", ""},        {"missing", "TimeOut"},
                         {"ORVANTE", "missing"}};

struct Answers {
  std::string text;
  int32_t number;
};

// Each text answer is copied into a std::string before GetConfigInt runs, since that next call may
// end the life of the returned pointer.
std::vector<Answers> LookUpAll() {
  std::vector<Answers> out;
  for (const Probe &p : kProbes)
    out.push_back({GetConfigString(p.section, p.key, "dflt"), GetConfigInt(p.section, p.key, -7)});
  return out;
}

TEST(ConfigTextTest, EveryLookupAnswersAsTheSameFileDoes) {
  const fs::path path =
      fs::temp_directory_path() /
      ("nvr-text-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".ini");
  for (const char *text : kTexts) {
    {
      // The inner block closes the stream, and so writes out its bytes, before the file is
      // selected.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    NVR_SetParameterFile(path.string().c_str());
    const std::vector<Answers> fromFile = LookUpAll();
    // The length leaves out the terminating zero, which is no part of the text.
    NVR_SetParameterText(text, static_cast<uint32_t>(std::char_traits<char>::length(text)));
    EXPECT_STREQ(NVR_GetParameterFile(), "");
    const std::vector<Answers> fromText = LookUpAll();
    for (size_t i = 0; i < fromFile.size(); ++i) {
      EXPECT_EQ(fromText[i].text, fromFile[i].text)
          << text << " / " << kProbes[i].section << "." << kProbes[i].key;
      EXPECT_EQ(fromText[i].number, fromFile[i].number) << text << " / " << kProbes[i].key;
    }
  }
  // Setting a file again leaves the text.
  NVR_SetParameterFile(path.string().c_str());
  // The loop leaves the last of kTexts in the file, and its [ORVANTE.P1] holds TimeOut=9.
  EXPECT_EQ(std::string(GetConfigString("ORVANTE.P1", "TimeOut", "dflt")), "9");
  NVR_SetParameterFile("");
  std::error_code ignored;
  fs::remove(path, ignored);
}

TEST(ConfigTextTest, EveryReadingRuleOfTheTable) {
  int n = 0;
  for (const profilerules::Case &c : profilerules::kCases) {
    // Passing data and size keeps rows with NUL bytes whole.
    NVR_SetParameterText(c.text.data(), static_cast<uint32_t>(c.text.size()));
    EXPECT_EQ(std::string(GetConfigString(c.section, c.key, c.deflt)), c.expectedText)
        << "case " << n << ": " << c.section << "." << c.key;
    EXPECT_EQ(GetConfigInt(c.section, c.key, profilerules::kIntDefault), c.expectedInt)
        << "case " << n << ": " << c.section << "." << c.key;
    ++n;
  }
  NVR_SetParameterFile("");
}

TEST(ConfigTextTest, TextIsCopiedAndMayHoldZeroBytes) {
  std::string text = "[ORVANTE]\nTimeOut=41\n";
  // The count of 4 is needed: without it the string would stop at the zero byte and lose the line
  // end, joining "A=" to the Delay line.
  text += std::string("A=\0\n", 4);
  text += "Delay=5\n";
  NVR_SetParameterText(text.data(), static_cast<uint32_t>(text.size()));
  // Overwrites the caller's buffer in place, so the right answers below can come only from a copy.
  text.assign(text.size(), 'x');
  EXPECT_EQ(GetConfigInt("ORVANTE", "TimeOut", 0), 41);
  // Delay comes after the zero byte: that byte ends the value of A, not the whole text.
  EXPECT_EQ(GetConfigInt("ORVANTE", "Delay", 0), 5);
  NVR_SetParameterFile("");
}

}  // namespace
